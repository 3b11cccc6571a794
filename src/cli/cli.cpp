/*
 * Loads the access token from the state directory, generating one when the file is absent. A new
 * token comes from 24 bytes of the system random source and is created exclusively, so when
 * several processes start at once only one process writes the file. The others read that file,
 * retrying briefly while it is still too short to hold a whole token.
 */
#include "cli/cli.hpp"

#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <thread>

namespace cli {

namespace {

// Reads the file, rejects text that is not valid UTF-8, and returns it trimmed by utf8::trim, so
// the line end written after a new token is not part of the value.
std::expected<std::string, std::string> read_token(const std::string& path) {
  auto text = files::read(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path, oserror::text(text.error())));
  if (!utf8::valid(*text)) return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
  return std::string(utf8::trim(*text));
}

}  // namespace

std::expected<std::string, std::string> load_token(const std::string& state_dir) {
  const std::string path = state_dir + "/token";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char raw[24];
    // /dev/urandom is read directly, and any failure to open it is returned as an error rather
    // than falling back to a weaker source.
    int rfd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return std::unexpected(fmt::format("cannot read random bytes for the token: {}", oserror::text(errno)));
    std::size_t got = 0;
    // Repeats until all 24 bytes have arrived, retrying on EINTR; an end of file before that is
    // reported as EIO.
    while (got < sizeof raw) {
      ssize_t n = ::read(rfd, raw + got, sizeof raw - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        ::close(rfd);
        return std::unexpected(fmt::format("cannot read random bytes for the token: {}", oserror::text(e)));
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(rfd);
    std::string token;
    // Base64-encodes three bytes at a time into four 6-bit alphabet indexes; 24 bytes make 8
    // groups and 32 characters, so i + 2 never runs past raw.
    for (std::size_t i = 0; i < sizeof raw; i += 3) {
      unsigned b0 = raw[i], b1 = raw[i + 1], b2 = raw[i + 2];
      token.push_back(alphabet[b0 >> 2]);
      token.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
      token.push_back(alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
      token.push_back(alphabet[b2 & 63]);
    }
    // O_EXCL lets exactly one process create the file with mode 0600; on EEXIST this process
    // discards its own token.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(fmt::format("cannot create {}: {}", path, oserror::text(errno)));
      // Another process created it first: its token wins (read below).
    } else {
      token.push_back('\n');
      std::size_t off = 0;
      while (off < token.size()) {
        ssize_t n = ::write(fd, token.data() + off, token.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int e = errno;
          ::close(fd);
          return std::unexpected(fmt::format("cannot write {}: {}", path, oserror::text(e)));
        }
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  // A process that lost the creation race may read before the winner wrote its line:
  // retry briefly while the content is shorter than a whole token.
  auto token = read_token(path);
  // Rereads every 10 ms, at most 50 times (about half a second), and only while the read succeeds,
  // the text is under 32 characters and the file was modified less than two seconds ago; an older
  // short file is returned as it is.
  for (int i = 0; i < 50 && token && token->size() < 32 && (::stat(path.c_str(), &st) == 0) &&
                  std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(st.st_mtime) <
                      std::chrono::seconds(2);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token = read_token(path);
  }
  return token;
}

}  // namespace cli
