// Commits of the ledger folder to the repository's main branch.
#pragma once

#include "frame/web.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ledger_commit {

using Setting = std::function<std::optional<std::string>(std::string_view)>;

// Starts the periodic commit thread when automatic ledger commits are on.
void start(const web::CtxPtr& ctx, const Setting& setting);

}  // namespace ledger_commit
