/*
 * Compares two string lists as unordered collections by their sizes and mutual membership.
 */
#include "common/StringLists.h"

#include <algorithm>

namespace orvanet {
namespace {
bool AllOccurIn(const std::vector<std::string>& items, const std::vector<std::string>& list) {
  return std::all_of(items.begin(), items.end(), [&](const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  });
}
} // namespace

// How often an item repeats is not compared: {"a","a","b"} and {"a","b","b"} give true. The cost
// is quadratic in list length.
bool SameStrings(const std::vector<std::string>& listA, const std::vector<std::string>& listB) {
  return listA.size() == listB.size() && AllOccurIn(listA, listB) && AllOccurIn(listB, listA);
}

} // namespace orvanet
