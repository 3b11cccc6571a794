#include "ledger/ledger_commit.hpp"

namespace ledger_commit {

void start(const web::CtxPtr&, const Setting&) {}

}  // namespace ledger_commit
