/*
 * Wraps a pipe client for the configuration window. The constructor routes the client's notify and
 * disconnect callbacks into queued emissions of this object's signals. Connect and Call pass
 * straight through to the client, and GetMDNSType is one typed request built on Call. The
 * callbacks run on the client's thread, and each one posts a lambda with Qt::QueuedConnection, so
 * slots connected to `notification` and `disconnected` run on this object's thread.
 */
#include "gui/ServiceConnection.h"

#include "common/Diag.h"
#include "control/OrvanetPipe.h"

#include <QMetaObject>

namespace orvanet::gui {

TServiceConnection::TServiceConnection(const std::string& pipeName, QObject* parent)
    : QObject(parent), fClient(std::make_unique<TPipeClient>(nullptr)) {
  fClient->SetDirectMode(true);
  // A missing service is shown in the caption; a line every second would be noise.
  fClient->SetDiagOutput([](DiagLevel, const std::string&) {});
  fClient->SetPipeName(pipeName);
  fClient->SetOnPipeNotify([this](tPipeHandle, uint32_t commandId, tPipeStream& params) {
    const auto& bytes = params.Bytes();
    // `params` is a reference that lives only for this callback, so its bytes are copied into a
    // QByteArray that the queued lambda captures by value.
    QByteArray copy(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
    QMetaObject::invokeMethod(
        this, [this, commandId, copy] { emit notification(commandId, copy); },
        Qt::QueuedConnection);
  });
  fClient->SetOnPipeDisconnect([this](tPipeHandle) {
    QMetaObject::invokeMethod(
        this, [this] { emit disconnected(); }, Qt::QueuedConnection);
  });
}

TServiceConnection::~TServiceConnection() {
  // No handler runs after the client is gone; events already posted die with
  // this object.
  fClient.reset();
}

bool TServiceConnection::Connect(uint32_t waitMs) {
  // An existing connection returns true at once, with no wait.
  if (fClient->Connected()) return true;
  fClient->SetServerName("");
  return fClient->Connect(waitMs);
}

tPipeCallResult TServiceConnection::Call(uint32_t commandId, const tPipeStream& params,
                                         tPipeStream* res, uint32_t timeoutMs) {
  return fClient->Call(commandId, &params, res, timeoutMs);
}

uint32_t TServiceConnection::GetMDNSType(uint32_t current) {
  tPipeStream params = Encode(ctl::GetMDNSType{});
  tPipeStream res;
  tPipeCallResult r = Call(ctl::GetMDNSType::CommandId, params, &res, CONTROL_TIMEOUT_MDNSTYPE);
  if (r != pcrSuccess) {
    DebugOutput("GetMDNSType call failed: " + std::to_string(static_cast<int>(r)));
    return current;
  }
  // The reply carries the protocol marker first, then the type as a DWord. A wrong marker or a
  // missing type DWord yields `current`.
  res.Rewind();
  uint32_t marker = 0, type = 0;
  res.ReadDWord(marker);
  if (marker != PIPE_PROTOCOL_MARKER) {
    DebugOutput("GetMDNSType invalid version: " + std::to_string(marker));
    return current;
  }
  return res.ReadDWord(type) ? type : current;
}

} // namespace orvanet::gui
