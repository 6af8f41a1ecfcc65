/*
 * Provides a firewall object that only detects which manager is present and changes nothing: its
 * type is fixed at none, and both rule operations answer with the no-firewall text. Detection runs
 * once per process, and its text is kept for later calls.
 */
#include "platform/Firewall.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace orvanet {
namespace {

constexpr const char* kNoFirewall = "no firewall present";

class tSystemFirewall : public IFirewall {
public:
  tFirewallType GetFirewallType(std::string& errorText) override {
    std::call_once(fDetected, [this] {
      // No firewall manager is configured from here: detection ends at its
      // first step, naming the manager that is there.
      fType = FIREWALL_NONE;
      const std::string name = FirewallManagerName();
      // The text is "none" alone, or the manager's name with a note, for example "ufw (not
      // configured by this service)".
      fError = name == "none" ? name : name + " (not configured by this service)";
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

std::string FirewallManagerName(const std::string& root) {
  if (::access((root + "/run/firewalld.pid").c_str(), F_OK) == 0) return "firewalld";
  // A missing or unreadable file yields no lines and falls through to "none". Spaces, tabs and
  // quotes are stripped first, so a line such as ENABLED = "yes" matches.
  std::ifstream ufw(root + "/etc/ufw/ufw.conf");
  for (std::string line; std::getline(ufw, line);) {
    line.erase(
        std::remove_if(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }),
        line.end());
    if (line == "ENABLED=yes") return "ufw";
  }
  return "none";
}

IFirewall& SystemFirewall() {
  static tSystemFirewall firewall;
  return firewall;
}

} // namespace orvanet
