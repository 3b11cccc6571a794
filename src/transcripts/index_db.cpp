#include "transcripts/index_db.hpp"

namespace index_db {

void open(const std::string&) {}

}  // namespace index_db
