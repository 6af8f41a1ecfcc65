/*
 * Runtime helpers of the control protocol: choosing the pipe name, clamping engine statistics into
 * their 32-bit notified form, appending a call's result status and naming message ids.
 */
#include "control/OrvanetPipe.h"

#include "control/PipeException.h"

#include <cstdlib>

namespace orvanet {

std::string ControlPipeName() {
  const char* name = std::getenv("ORVANET_PIPE");
  return name && IsValidPipeName(name) ? name : CONTROL_PIPE_NAME;
}

uint32_t LatencyToPipe(int64_t ticks) {
  if (ticks < 0) return PIPE_UNKNOWN_LATENCY;
  // Ten 100-microsecond ticks make a millisecond, e.g. 25 ticks give 2 ms.
  int64_t ms = ticks / 10;
  return ms >= int64_t(PIPE_UNKNOWN_LATENCY) ? PIPE_UNKNOWN_LATENCY : static_cast<uint32_t>(ms);
}

uint32_t LostPacketsToPipe(uint64_t count) {
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

bool CallResultHasFields(uint32_t commandId) {
  bool fields = false;
  // Folds over every call type and stops at the first whose id matches; an unknown id leaves
  // false.
  [&]<typename... M>(std::tuple<M...>*) {
    (void)((M::CommandId == commandId
                ? (fields = std::tuple_size_v<decltype(typename M::Result().Fields())> > 0, true)
                : false) ||
           ...);
  }(static_cast<ctl::tCalls*>(nullptr));
  return fields;
}

void AppendCallStatus(uint32_t commandId, tPipeStream& res, int32_t status) {
  if (res.Size() == 0) {
    // Without this early return, the marker written next would make a fieldless result of a
    // field-bearing call look like fields.
    if (CallResultHasFields(commandId)) return; // not done: an empty result, as ever
    res.WriteDWord(PIPE_PROTOCOL_MARKER);
  }
  // Moves to the end so the status follows whatever fields the handler wrote.
  res.SetPosition(res.Size());
  res.WriteDWord(static_cast<uint32_t>(status));
}

const char* ControlMessageName(uint32_t commandId) {
  // Call ids are searched before notification ids.
  if (const char* name = detail::NameIn(static_cast<ctl::tCalls*>(nullptr), commandId)) return name;
  return detail::NameIn(static_cast<ctl::tNotifications*>(nullptr), commandId);
}

} // namespace orvanet
