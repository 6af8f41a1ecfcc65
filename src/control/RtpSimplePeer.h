#pragma once
// A directory entry as the service and the configuration program both keep
// it, and its form in the DirectoryEntryAdded notification.

#include "control/OrvanetPipe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

struct TrtpSimplePeer {
  std::string Hostname;
  uint16_t Port = 0;  // control port
  uint32_t iface = 0; // interface index; 0 for manual entries
  bool isManual = false;
  std::string Friendlyname;
  std::vector<std::string> Addresses;
  std::string Hint; // the program's tooltip text; not sent
  std::string id;   // GUID in registry form, braces included

  bool operator==(const TrtpSimplePeer&) const = default;
};

ctl::DirectoryEntryAdded DirectoryEntryFromPeer(const TrtpSimplePeer& peer);
TrtpSimplePeer PeerFromDirectoryEntry(const ctl::DirectoryEntryAdded& entry);

} // namespace orvanet
