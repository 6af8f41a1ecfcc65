#pragma once
// Re-creating the stored sessions and their remembered participants through
// the session controller's management operations, at the service's start.

#include "common/Diag.h"
#include "common/Result.h"
#include "service/NetworkInterfaces.h"
#include "service/OrvanetConfig.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

// The controller operations the restore calls, in the controller's terms.
class ISessionConfigTarget {
public:
  virtual ~ISessionConfigTarget() = default;
  virtual TResult SessionAdd(std::string& name) = 0;
  virtual TResult SessionDNSSDNameSet(const std::string& name, const std::string& dnssdName) = 0;
  virtual TResult SessionPortSet(const std::string& name, uint16_t port) = 0;
  virtual TResult SessionConfigEnabledSet(const std::string& name, bool enabled) = 0;
  virtual TResult SessionMIDIInSet(const std::string& name, const std::string& device) = 0;
  virtual TResult SessionMIDIOutSet(const std::string& name, const std::string& device) = 0;
  virtual TResult SessionPeerConnectManual(const std::string& name, const std::string& peerName,
                                           const std::string& host, uint16_t port,
                                           const std::string& id) = 0;
  virtual TResult SessionPeerConnect(const std::string& name, const std::string& dnssdName,
                                     uint32_t ifIndex, const std::string& id) = 0;
};

// How the restore consults and extends the service's directory.
struct tSessionRestoreDirectory {
  // The manual entry with this id.
  std::function<std::optional<tManualPeer>(const std::string& id)> findManual;
  // The id of a DNS-SD entry with this name on this interface (0: any interface).
  std::function<std::optional<std::string>(const std::string& name, uint32_t ifIndex)> findDNSSD;
  // A DNS-SD participant whose service has not been seen yet, kept under its stored id.
  std::function<void(const std::string& id, const std::string& name, uint32_t ifIndex)>
      rememberInactive;
};

// Adds each session with its values, then connects its participants, logging
// each step at level 4. Exceptions of the target or the directory pass through;
// sessions handled before stay.
void RestoreSessions(const std::vector<tStoredSession>& sessions, ISessionConfigTarget& target,
                     const tSessionRestoreDirectory& directory,
                     const tNetworkInterfaceList& interfaces, const tDiagOutput& diag);

} // namespace orvanet
