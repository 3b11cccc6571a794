#include "kinds/vono.hpp"

#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "engine/streams.hpp"
#include "terminals/run_group.hpp"

#include <charconv>
#include <filesystem>
#include <optional>

namespace vono {

std::vector<std::pair<std::int32_t, std::string>> host_lines(std::string_view ps_text, std::string_view marker) {
  static const rx::Regex line_rx(R"(^\s*([0-9]+)\s+(.*)$)");
  std::filesystem::path folder = std::filesystem::path(std::string(marker)).parent_path();
  if (folder.empty()) folder = ".";
  const std::string needle = utf8::lossy((folder / "vono-no-hook.json").string());
  std::vector<std::pair<std::int32_t, std::string>> out;
  std::size_t start = 0;
  while (start <= ps_text.size()) {
    auto nl = ps_text.find('\n', start);
    std::string_view line = ps_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto m = line_rx.find(line)) {
      std::string_view cmd = m->group(2);
      if (cmd.find(" serve") != std::string_view::npos && cmd.find(needle) != std::string_view::npos) {
        std::string_view digits = m->group(1);
        std::int32_t pid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec != std::errc() || end != digits.data() + digits.size()) pid = 0;
        out.emplace_back(pid, std::string(cmd));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker) {
  std::string ps;
  if (auto r = proc::run({"ps", "-axo", "pid=,command="})) ps = utf8::lossy(r->out);
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (auto& [pid, cmd] : host_lines(ps, marker)) out.emplace_back(pid, sid_of(pid));
  return out;
}

std::string sid_in(std::string_view lsof_text) {
  static const rx::Regex sid_rx(R"(/stream/([0-9a-f-]{36})\.out)");
  auto m = sid_rx.find(lsof_text);
  return m ? std::string(m->group(1)) : std::string();
}

std::string sid_of(std::int32_t pid) {
  return sid_in(run_group::lsof({"-a", "-p", std::to_string(pid), "-d", "1", "-Fn"}));
}

bool is_ours(std::int32_t pid, std::string_view session_id) {
  if (!proc::alive(pid)) return false;
  const std::string cmd = streams::cmd_of(pid);
  if (cmd.find(" serve") == std::string::npos || cmd.find("managed_hooks_path") == std::string::npos) return false;
  return sid_of(pid) == session_id;
}

std::uint64_t turn_offset(std::string_view text) {
  static const rx::Regex noise_rx(
      R"("session/statusChanged"|"usage/changed"|"session/contextUsage"|"session/tokenUsage")");
  std::vector<std::uint64_t> ends;  // offsets after turn ends, last first
  bool busy = false;
  std::size_t end = text.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string line = utf8::lossy(text.substr(start, end - start));
    if (!utf8::js_trim(line).empty()) {
      bool turn_end = false;
      if (line.find(R"("turn/completed")") != std::string::npos) {
        auto v = json::parse(line);
        turn_end = v && v->is_object() && v->contains("method") && (*v)["method"] == "turn/completed";
      }
      if (turn_end)
        ends.push_back(std::min<std::uint64_t>(end + 1, text.size()));
      else if (ends.empty() && !noise_rx.test(line))
        busy = true;
    }
    if (ends.size() == 2 || nl == std::string_view::npos) break;
    end = nl;
  }
  if (ends.empty()) return 0;
  if (busy) return ends[0];
  return ends.size() >= 2 ? ends[1] : 0;
}

}  // namespace vono
