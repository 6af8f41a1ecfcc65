#pragma once
// The exception the pipe components raise for misuse of their properties, and
// the pipe-name rule both components apply.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanet {

class EPipeException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PIPE_TEXT_INVALID_NAME = "Invalid pipe name specified!";
inline constexpr const char* PIPE_TEXT_SERVER_ACTIVE =
    "Cannot change property while server is active!";
inline constexpr const char* PIPE_TEXT_CLIENT_CONNECTED =
    "Cannot change property when client is connected!";

// Longest pipe name, in UTF-16 code units.
inline constexpr size_t PIPE_NAME_MAX_UNITS = 63;

// A pipe name is 1 to 63 characters of valid UTF-8 without a backslash or a
// NUL, and fits a socket address (107 bytes).
bool IsValidPipeName(std::string_view name);
// Throws EPipeException "Invalid pipe name specified!" unless IsValidPipeName.
void CheckPipeName(std::string_view name);

} // namespace orvanet
