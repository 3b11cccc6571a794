// Checks of the HTML pages that agents write into the ledger: outside loads, the title,
// thick coloured left borders, what a page was compared against, and whether the
// Markdown that should point to a page names it. Pure readers.
#pragma once

#include "ledger/store.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace present {

// Whether a file name is an HTML page (".htm" or ".html", any letter case).
bool is_page(std::string_view name);

// The outside addresses a page loads, each once, in order of discovery, long ones shortened.
std::vector<std::string> page_loads(std::string_view html);

// The number of left borders of 3 px or more.
std::size_t thick_left(std::string_view html);

// The problems of one page, each beginning with "page " and the file name.
std::vector<std::string> page_problems(std::string_view path, std::string_view html);

// The date or version the page says it was compared against, or the empty text.
std::string page_comparison(std::string_view html);

struct PageCheck {
  std::vector<std::string> pages;     // paths relative to the repository root, byte order
  std::vector<std::string> problems;  // of every page, then the pages `md` does not name
};

// The pages of the folder `dir` and their problems; `md` should name every page, and the
// names in `leave_out` are not pages.
PageCheck page_check(const store::Store& store, const std::string& dir, std::string_view md,
                     const std::vector<std::string>& leave_out);

}  // namespace present
