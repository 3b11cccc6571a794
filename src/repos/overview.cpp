/*
 * Normalises a path against a base on the text alone, by walking both into one stack of pieces.
 */
#include "repos/overview.hpp"

#include "base/utf8.hpp"

#include <vector>

namespace overview {

std::string resolve(std::string_view base, std::string_view path) {
  std::string base_text = (!path.empty() && path.front() == '/') ? std::string() : utf8::lossy(base);
  std::vector<std::string_view> kept;
  auto walk = [&](std::string_view s) {
    std::size_t start = 0;
    while (start <= s.size()) {
      auto slash = s.find('/', start);
      std::string_view piece = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // Empty and "." pieces vanish, and ".." drops the last kept piece but never climbs above the
      // root. resolve("/a/b", "../c/./d") gives "/a/c/d", and resolve("/a", "../../x") gives "/x".
      if (piece.empty() || piece == ".") {
      } else if (piece == "..") {
        if (!kept.empty()) kept.pop_back();
      } else {
        kept.push_back(piece);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  walk(base_text);
  walk(path);
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace overview
