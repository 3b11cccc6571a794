#include "housekeeping/claude_account.hpp"

namespace claude_account {

void open(const std::string&) {}

}  // namespace claude_account
