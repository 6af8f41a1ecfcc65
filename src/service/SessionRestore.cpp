/*
 * Replays stored sessions into the controller: each named session is added and given its DNS-SD
 * name, port, enabled flag and MIDI devices, then its peers are connected. Manual peers are looked
 * up by id and connected by host and port. DNS-SD peers are matched by name on their stored
 * interface and connected under the directory's id. A DNS-SD peer not seen yet is first remembered
 * as inactive and then connected under its stored id.
 */
#include "service/SessionRestore.h"

namespace orvanet {

void RestoreSessions(const std::vector<tStoredSession>& sessions, ISessionConfigTarget& target,
                     const tSessionRestoreDirectory& directory,
                     const tNetworkInterfaceList& interfaces, const tDiagOutput& diag) {
  auto log = [&](const std::string& line) {
    if (diag) diag(DIAG_INFO, line);
  };
  log("Sessions = " + std::to_string(sessions.size()));
  int position = 0;
  for (const auto& s : sessions) {
    ++position;
    // Unnamed sessions are skipped but still counted, so the logged positions match the stored
    // order.
    if (s.name.empty()) continue;
    std::string name = s.name;
    // SessionAdd takes the name by non-const reference, so every later call uses whatever name it
    // leaves in this copy.
    target.SessionAdd(name);
    target.SessionDNSSDNameSet(name, s.dnssdName);
    target.SessionPortSet(name, static_cast<uint16_t>(s.port));
    target.SessionConfigEnabledSet(name, s.enabled);
    target.SessionMIDIInSet(name, s.midiIn);
    target.SessionMIDIOutSet(name, s.midiOut);
    log("  Session(" + std::to_string(position) + ") = " + name + "(" + s.dnssdName + ":" +
        std::to_string(s.port) + ")");

    log("    Peers = " + std::to_string(s.peers.size()));
    for (const auto& p : s.peers) {
      if (!p.isDNSSD) {
        auto entry = directory.findManual(p.id);
        if (!entry) {
          log("      Manual Peer(" + p.id + ") not found!");
          continue;
        }
        log("      Manual Peer(" + p.id + ") = " + entry->name);
        target.SessionPeerConnectManual(name, entry->name, entry->host, entry->port, entry->id);
        continue;
      }
      // An interface name not in the list falls back to index 0.
      int pos = FindInterfaceByName(interfaces, p.iface);
      uint32_t ifIndex = pos >= 0 ? interfaces[static_cast<size_t>(pos)].ifIndex : 0;
      if (auto id = directory.findDNSSD(p.mdnsname, ifIndex)) {
        log("      DNSSD Peer(" + *id + "/" + p.iface + ") = " + p.mdnsname);
        target.SessionPeerConnect(name, p.mdnsname, ifIndex, *id);
      } else {
        directory.rememberInactive(p.id, p.mdnsname, ifIndex);
        log("      DNSSD Peer(not resolved yet) = " + p.mdnsname + "/" + p.iface);
        target.SessionPeerConnect(name, p.mdnsname, ifIndex, p.id);
      }
    }
  }
}

} // namespace orvanet
