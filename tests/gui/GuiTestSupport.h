#pragma once
// Helpers of the configuration program's tests: notifications as the service
// encodes them and a scripted control server.

#include "control/ControlCalls.h"
#include "control/PipeServer.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvanet::test {

template <typename M> QByteArray Bytes(const M& message) {
  tPipeStream s = Encode(message);
  return QByteArray(reinterpret_cast<const char*>(s.Bytes().data()),
                    static_cast<qsizetype>(s.Size()));
}

// A name no other test run uses.
inline std::string UniqueName(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("ovgui-") + what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

// A control server whose notifications the test writes and whose received
// calls it reads. GetMDNSType answers with `mdnsType`.
class TScriptedService {
public:
  struct tCall {
    uint32_t Id;
    tPipeStream Params;
  };

  explicit TScriptedService(uint32_t mdnsType = 0) : fServer(nullptr), fName(UniqueName("pipe")) {
    fServer.SetPipeName(fName);
    fServer.SetDiagOutput([](DiagLevel, const std::string&) {});
    fServer.SetOnPipeCall(
        [this, mdnsType](tPipeHandle, uint32_t id, tPipeStream& params, tPipeStream& res, TCall&) {
          if (id == ctl::GetMDNSType::CommandId) Encode(ctl::GetMDNSTypeResult{mdnsType}, res);
          std::lock_guard g(fLock);
          if (id != ctl::GetMDNSType::CommandId) fCalls.push_back({id, params});
        });
    fServer.SetActive(true);
  }
  const std::string& Name() const { return fName; }
  size_t Clients() const { return fServer.ClientCount(); }

  template <typename M> void Send(const M& m) { NotifyAll(fServer, m); }
  void SendRaw(uint32_t id, const tPipeStream& params) {
    for (tPipeHandle pipe : fServer.Clients()) fServer.Notify(pipe, id, &params);
  }
  // Calls received so far (GetMDNSType left out), and forgets them.
  std::vector<tCall> TakeCalls() {
    std::lock_guard g(fLock);
    return std::exchange(fCalls, {});
  }
  // The same without forgetting (QTRY_ macros evaluate more than once).
  std::vector<tCall> Calls() {
    std::lock_guard g(fLock);
    return fCalls;
  }
  void Stop() { fServer.SetActive(false); }

private:
  TPipeServer fServer;
  std::string fName;
  std::mutex fLock;
  std::vector<tCall> fCalls;
};

// Decodes a received call as M; false when it is another call.
template <typename M> bool CallIs(const TScriptedService::tCall& c, M& out) {
  if (c.Id != M::CommandId) return false;
  tPipeStream s = c.Params;
  s.Rewind();
  return Decode(s, out);
}

} // namespace orvanet::test
