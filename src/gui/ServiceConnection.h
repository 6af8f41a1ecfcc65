#pragma once
// The window's connection to the service: a pipe client whose notifications
// and disconnect, arriving on the client's worker thread, are posted to this
// object's thread one event each, so they are handled there one at a time in
// the order they arrived. QtCore only.

#include "control/PipeClient.h"

#include <QByteArray>
#include <QObject>
#include <memory>
#include <string>

namespace orvanet::gui {

class TServiceConnection : public QObject {
  Q_OBJECT
public:
  explicit TServiceConnection(const std::string& pipeName, QObject* parent = nullptr);
  ~TServiceConnection() override;

  // Connects to the local service, waiting at most waitMs while it is busy.
  bool Connect(uint32_t waitMs);
  bool Connected() const { return fClient->Connected(); }
  // 1 when not connected, else the transport's code; `res` gets the result.
  tPipeCallResult Call(uint32_t commandId, const tPipeStream& params, tPipeStream* res,
                       uint32_t timeoutMs);
  // The service's DNS-SD implementation (1: the client library), or
  // `current` when the call fails or answers with another marker.
  uint32_t GetMDNSType(uint32_t current);

signals:
  void notification(uint32_t commandId, const QByteArray& params);
  void disconnected();

private:
  std::unique_ptr<TPipeClient> fClient;
};

} // namespace orvanet::gui
