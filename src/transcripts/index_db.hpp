// The transcript index database.
#pragma once

#include <string>

namespace index_db {

// Opens (or creates) the index in the state directory; falls back to memory on trouble.
void open(const std::string& state_dir);

}  // namespace index_db
