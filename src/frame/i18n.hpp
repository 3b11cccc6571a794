// Vietnamese texts of the core's English messages, for clients that ask for them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i18n {

// The Vietnamese text of an English message: the exact table first, then the patterns
// for messages that carry values; an unknown message comes back unchanged.
std::string vi_message(std::string_view text);

// The exact table, in its fixed order (English, Vietnamese).
const std::vector<std::pair<std::string_view, std::string_view>>& exact_table();

}  // namespace i18n
