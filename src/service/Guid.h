#pragma once
// Identifiers of directory entries and participants: a random GUID in
// registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex).

#include <string>
#include <string_view>

namespace orvanet {

std::string NewGuidString();
bool IsGuidString(std::string_view text);

} // namespace orvanet
