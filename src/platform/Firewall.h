#pragma once
// The firewall layer: authorising the service executable so that its session
// ports are reachable. Every operation reports its outcome as an error text,
// empty for success; nothing throws.
//
// On Linux no firewall manager is configured by this layer yet, so the type
// is 0 ("no usable firewall interface") and the operations answer "no firewall
// present"; a host firewall is left to the administrator. The detection text
// names the firewall manager found (firewalld, ufw) or says "none", so the
// start-up report tells whether the session ports may need opening.

#include <cstdint>
#include <string>

namespace orvanet {

enum tFirewallType : uint32_t {
  FIREWALL_NONE = 0,     // no usable firewall interface
  FIREWALL_STANDARD = 1, // a first-generation interface only
  FIREWALL_ADVANCED = 2, // a rule-based interface
};

class IFirewall {
public:
  virtual ~IFirewall() = default;
  // The type, detected once per process, and the error text of the last
  // failed detection step (empty when detection fully succeeded).
  virtual tFirewallType GetFirewallType(std::string& errorText) = 0;
  // True when the process may change the firewall.
  virtual bool IsAdministrator() = 0;
  virtual std::string AddApplicationRule(const std::string& name,
                                         const std::string& applicationPath,
                                         const std::string& description) = 0;
  virtual std::string RemoveApplicationRule(const std::string& name,
                                            const std::string& applicationPath) = 0;
};

// The firewall of this machine.
IFirewall& SystemFirewall();

// The firewall manager running on the machine whose root directory is
// `root` ("" for this one): "firewalld" (its pid file), "ufw" (enabled in its
// configuration) or "none".
std::string FirewallManagerName(const std::string& root = "");

} // namespace orvanet
