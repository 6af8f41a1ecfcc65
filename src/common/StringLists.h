#pragma once
// Helpers for lists of strings.

#include <string>
#include <vector>

namespace orvanet {

// True when both lists have the same number of items and every item of each
// occurs in the other (exact comparison; order does not matter).
bool SameStrings(const std::vector<std::string>& listA, const std::vector<std::string>& listB);

} // namespace orvanet
