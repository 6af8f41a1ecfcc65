// Fuzzes the receiving side: the input is cut into messages (a length byte
// before each) that go through the transport's dispatch as if they had come
// from a peer; calls and notifications reach handlers that decode them with
// the typed protocol layer, as the service and the program do.
#include "control/Call.h"
#include "control/OrvanetPipe.h"
#include "control/PipeCore.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace orvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto core = std::make_shared<TPipeCore>(true, nullptr);
  core->SetDiagOutput([](DiagLevel, const std::string&) {});
  size_t handled = 0;
  core->SetHandler(&tPipeEvents::OnPipeCall,
                   tPipeCallEvent([&](tPipeHandle, uint32_t cmd, tPipeStream& params,
                                      tPipeStream& res, TCall& call) {
                     VisitCall(cmd, params, [&](const auto& message) {
                       ++handled;
                       Encode(message, res);
                     });
                     if (cmd % 2)
                       call.Defer()->Complete(); // no connection: the return goes nowhere
                   }));
  core->SetHandler(&tPipeEvents::OnPipeNotify,
                   tPipeNotifyEvent([&](tPipeHandle, uint32_t cmd, tPipeStream& params) {
                     VisitNotification(cmd, params, [&](const auto&) { ++handled; });
                   }));
  core->SetHandler(&tPipeEvents::OnPipeMessage, tPipeMessageEvent([&](tPipeHandle, tPipeStream& s) {
    std::string text;
    s.ReadString(text);
  }));
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    size_t length = std::min<size_t>(rest[0] * 4u, rest.size() - 1);
    if (rest[0] == 0xFF) length = rest.size() - 1; // the rest as one message
    std::span<const uint8_t> message = rest.subspan(1, length);
    core->Dispatch(1, std::vector<uint8_t>(message.begin(), message.end()));
    rest = rest.subspan(1 + length);
  }
  if (core->PendingCalls() != 0) std::abort();
  return 0;
}
