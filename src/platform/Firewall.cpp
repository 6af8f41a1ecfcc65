#include "platform/Firewall.h"

#include <mutex>
#include <unistd.h>

namespace orvanet {
namespace {

constexpr const char* kNoFirewall = "no firewall present";

class tSystemFirewall : public IFirewall {
public:
  tFirewallType GetFirewallType(std::string& errorText) override {
    std::call_once(fDetected, [this] {
      // No firewall manager is supported on this platform: detection ends at
      // its first step.
      fType = FIREWALL_NONE;
      fError = "no supported firewall manager is running";
    });
    errorText = fError;
    return fType;
  }

  bool IsAdministrator() override { return geteuid() == 0; }

  std::string AddApplicationRule(const std::string&, const std::string&,
                                 const std::string&) override {
    std::string error;
    if (GetFirewallType(error) == FIREWALL_NONE) return kNoFirewall;
    return error;
  }

  std::string RemoveApplicationRule(const std::string&, const std::string&) override {
    std::string error;
    if (GetFirewallType(error) == FIREWALL_NONE) return kNoFirewall;
    return error;
  }

private:
  std::once_flag fDetected;
  tFirewallType fType = FIREWALL_NONE;
  std::string fError;
};

} // namespace

IFirewall& SystemFirewall() {
  static tSystemFirewall firewall;
  return firewall;
}

} // namespace orvanet
