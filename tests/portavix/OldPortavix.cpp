// A driver library of an older generation: the four operations the binding
// requires, and no portavixCreatePortEx3.
#include <cstdint>

struct PORTAVIX_PORT;
using Callback = void (*)(PORTAVIX_PORT*, const uint8_t*, uint32_t, void*);

extern "C" {
__attribute__((visibility("default"))) PORTAVIX_PORT* portavixCreatePort(const char*, Callback,
                                                                         void*) {
  return nullptr;
}
__attribute__((visibility("default"))) void portavixClosePort(PORTAVIX_PORT*) {}
__attribute__((visibility("default"))) bool portavixSendData(PORTAVIX_PORT*, const uint8_t*,
                                                             uint32_t) {
  return false;
}
__attribute__((visibility("default"))) uint32_t portavixLogging(uint32_t) {
  return 0;
}
}
