#include "metrics/quota.hpp"

namespace quota {

void open(const std::string&) {}

}  // namespace quota
