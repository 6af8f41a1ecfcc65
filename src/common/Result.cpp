/*
 * Maps result codes to fixed English texts; any other code becomes a generic warning or error text
 * carrying the code in hexadecimal.
 */
#include "common/Result.h"

#include <cstdio>

namespace orvanet {

std::string ResultText(TResult code) {
  switch (code) {
  case RESULT_OK:
    return "Operation succeeded";
  case RESULT_NAME_CHANGED:
    return "Warning: The name was changed";
  case RESULT_PORT_CHANGED:
    return "Warning: the port was changed";
  case RESULT_BONJOUR_NAME_CHANGED:
    return "Warning: the Bonjour-name was changed";
  case RESULT_INVALID_ARGUMENT:
    return "Error: Invalid argument specified";
  case RESULT_ALREADY_EXISTS:
    return "Error: The identity specified already exists";
  case RESULT_DOES_NOT_EXIST:
    return "Error: The identity specified does not exist";
  case RESULT_WRONG_STATE:
    return "Error: The operation could not be performed in this state";
  default:
    break;
  }
  // Nine bytes hold eight hex digits and the NUL. A negative code prints as unsigned, so
  // RESULT_MIDI_PORT_FAILED gives "Unspecified error: 80000005".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(code));
  return (ResultFailed(code) ? "Unspecified error: " : "Unspecified warning: ") + std::string(hex);
}

} // namespace orvanet
