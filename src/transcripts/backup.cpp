/*
 * schedule returns at once here and starts no backup.
 */
#include "transcripts/backup.hpp"

namespace backup {

void schedule(const std::string&) {}

}  // namespace backup
