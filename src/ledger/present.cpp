/*
 * Checks the HTML pages of one folder against a few page rules. Regular expressions, built once on
 * first use, find loads from outside addresses, a missing or blank title, and coloured left
 * borders of 3 px or more. page_check lists the folder's pages, reads each one, gathers its
 * problems, and adds one more for each page whose file name the md text never contains.
 * page_comparison separately reads the content of one kind of meta tag.
 */
#include "ledger/present.hpp"

#include "base/rx.hpp"
#include "base/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace present {

namespace {

// A character class of the white space characters in rx::WS.
std::string ws() { return "[" + std::string(rx::WS) + "]"; }

// The tail every load pattern shares: an address up to white space, a quote or `close`.
std::string address_tail(char close) {
  // With close '>' this takes an optional quote, white space, an optional "http:" or "https:",
  // then "//" and everything up to white space, a quote or '>'. A relative address such as
  // "img/a.png" never matches.
  return "[\"']?" + ws() + "*(?:https?:)?//[^" + std::string(rx::WS) + "\"'" + std::string(1, close) + "]+";
}

const std::vector<const rx::Regex*>& load_rxs() {
  static const std::vector<const rx::Regex*> all = [] {
    const std::string s = ws();
    std::vector<const rx::Regex*> v;
    // The lazy "[^>]*?" keeps the attribute inside one tag, and the white space required before
    // "src" keeps names such as "data-src" from matching.
    v.push_back(new rx::Regex("<(?:script|img|iframe|frame|source|video|audio|embed|track|input)\\b[^>]*?" + s +
                                  "(?:src|srcset|poster)" + s + "*=" + s + "*" + address_tail('>'),
                              rx::CASELESS));
    v.push_back(new rx::Regex("<link\\b[^>]*?" + s + "href" + s + "*=" + s + "*" + address_tail('>'), rx::CASELESS));
    v.push_back(new rx::Regex("<object\\b[^>]*?" + s + "data" + s + "*=" + s + "*" + address_tail('>'), rx::CASELESS));
    // Takes @import both with and without url(, so the tail stops at ')'.
    v.push_back(new rx::Regex("@import" + s + "+(?:url\\(" + s + "*)?" + address_tail(')'), rx::CASELESS));
    v.push_back(new rx::Regex("url\\(" + s + "*" + address_tail(')'), rx::CASELESS));
    return v;
  }();
  return all;
}

// Cuts the bare address out of a whole load match; its excluded set holds both '>' and ')', so it
// fits every load pattern.
const rx::Regex& address_rx() {
  static const rx::Regex r("(?:https?:)?//[^" + std::string(rx::WS) + "\"'>)]+", rx::CASELESS);
  return r;
}
const rx::Regex& title_rx() {
  // The first title character must be neither white space nor '<', so an empty or blank title
  // counts as missing.
  static const rx::Regex r("<title>" + ws() + "*[^<" + std::string(rx::WS) + "][^<]*</title>", rx::CASELESS);
  return r;
}
const rx::Regex& left_border_rx() {
  // Group 1 is the width; "border-left: 4px solid" gives 4, while "border-left-color:" fails
  // because only white space may come before ':'.
  static const rx::Regex r("border-left(?:-width)?" + ws() + "*:" + ws() + "*([0-9]+(?:\\.[0-9]+)?)px", rx::CASELESS);
  return r;
}
const rx::Regex& meta_rx() {
  static const rx::Regex r("<meta\\b[^>]*>", rx::CASELESS);
  return r;
}
const rx::Regex& name_rx() {
  static const rx::Regex r("\\bname" + ws() + "*=" + ws() + "*[\"'](tev-compared-on|tev-doi-chieu)[\"']", rx::CASELESS);
  return r;
}
const rx::Regex& content_rx() {
  static const rx::Regex r("\\bcontent" + ws() + "*=" + ws() + "*[\"']([^\"']*)[\"']", rx::CASELESS);
  return r;
}
const rx::Regex& page_rx() {
  static const rx::Regex r("\\.html?$", rx::CASELESS);
  return r;
}

// The text after the last '/', or the whole path when there is none.
std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An absolute b is returned unchanged; otherwise exactly one '/' joins the two.
std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace

bool is_page(std::string_view name) { return page_rx().test(name); }

// Addresses come in pattern order, each kept once. One of 61 or more UTF-16 units becomes its
// first 57 plus "…", and duplicates are checked after that cut, so two long addresses sharing
// those 57 units appear once.
std::vector<std::string> page_loads(std::string_view html) {
  std::vector<std::string> out;
  for (const rx::Regex* load : load_rxs()) {
    for (const auto& m : load->find_all(html)) {
      auto address = address_rx().find(m.group(0));
      if (!address) continue;
      std::string text(address->group(0));
      if (utf8::utf16_len(text) >= 61) text = std::string(utf8::utf16_prefix(text, 57)) + "…";
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

std::size_t thick_left(std::string_view html) {
  std::size_t n = 0;
  for (const auto& m : left_border_rx().find_all(html)) {
    std::string number(m.group(1));
    // strtod reads the decimal, so "2.5px" is not counted and "3.0px" is.
    if (std::strtod(number.c_str(), nullptr) >= 3) ++n;
  }
  return n;
}

std::vector<std::string> page_problems(std::string_view path, std::string_view html) {
  std::vector<std::string> out;
  const std::string_view name = file_name(path);
  const auto loads = page_loads(html);
  if (!loads.empty()) {
    std::string shown;
    // At most three addresses are shown; with five loads the text ends in " +2".
    for (std::size_t i = 0; i < loads.size() && i < 3; ++i) {
      if (i) shown += ", ";
      shown += loads[i];
    }
    const std::string more = loads.size() > 3 ? fmt::format(" +{}", loads.size() - 3) : std::string();
    out.push_back(fmt::format("page {}: loads from outside ({}{}); a page must be self-contained", name, shown, more));
  }
  if (!title_rx().test(html)) out.push_back(fmt::format("page {}: missing <title>", name));
  if (std::size_t thick = thick_left(html); thick > 0)
    out.push_back(fmt::format(
        "page {}: {} place(s) use a coloured left border of 3 px or more; use a label, a light background or a full "
        "four-side border",
        name, thick));
  return out;
}

// Only the first meta tag with a matching name is used; when it has no content attribute the
// result is empty, even if a later tag has one.
std::string page_comparison(std::string_view html) {
  for (const auto& tag : meta_rx().find_all(html)) {
    const std::string_view text = tag.group(0);
    if (!name_rx().test(text)) continue;
    auto content = content_rx().find(text);
    return content ? std::string(utf8::trim(content->group(1))) : std::string();
  }
  return {};
}

PageCheck page_check(const store::Store& store, const std::string& dir, std::string_view md,
                     const std::vector<std::string>& leave_out) {
  PageCheck out;
  // A folder that cannot be opened gives no pages and no problems.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!is_page(utf8::lossy(name))) continue;
      // leave_out is compared with the raw entry name, not the store-relative path.
      if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
      const std::string path = join(dir, name);
      struct stat st {};
      // A symbolic link to a file is a page too.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.pages.push_back(store.rel(path));
    }
    ::closedir(d);
  }
  std::sort(out.pages.begin(), out.pages.end());
  for (const auto& page : out.pages) {
    // A page that cannot be read is checked as empty text, so it reports a missing title.
    auto text = store::read_text(join(store.root, page));
    for (auto& p : page_problems(page, text ? *text : std::string())) out.problems.push_back(std::move(p));
  }
  for (const auto& page : out.pages) {
    const std::string_view name = file_name(page);
    // A plain substring search, so the name counts as mentioned anywhere in the md.
    if (md.find(name) != std::string_view::npos) continue;
    out.problems.push_back(fmt::format(
        "page {0}: the md does not mention the page name; write “Page: {0}” on the section or item that should show "
        "the page",
        name));
  }
  return out;
}

}  // namespace present
