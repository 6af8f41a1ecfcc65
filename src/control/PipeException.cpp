#include "control/PipeException.h"

#include "control/PipeStream.h"

#include <sys/un.h>

namespace orvanet {

bool IsValidPipeName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  // The abstract socket address is a NUL followed by the name.
  if (name.size() > sizeof(sockaddr_un::sun_path) - 1) return false;
  std::u16string units = Utf8ToUtf16(name);
  if (units.size() > PIPE_NAME_MAX_UNITS) return false;
  // Malformed UTF-8 does not survive the round trip.
  return Utf16ToUtf8(units) == name;
}

void CheckPipeName(std::string_view name) {
  if (!IsValidPipeName(name)) throw EPipeException(PIPE_TEXT_INVALID_NAME);
}

} // namespace orvanet
