/*
 * Converts between a simple peer record and a directory entry field by field, mapping the manual
 * flag between bool and a 0/1 integer.
 */
#include "control/RtpSimplePeer.h"

namespace orvanet {

ctl::DirectoryEntryAdded DirectoryEntryFromPeer(const TrtpSimplePeer& peer) {
  ctl::DirectoryEntryAdded entry;
  entry.Id = peer.id;
  entry.FriendlyName = peer.Friendlyname;
  entry.Host = peer.Hostname;
  entry.Port = peer.Port;
  entry.IsManual = peer.isManual ? 1 : 0;
  entry.Iface = peer.iface;
  entry.Addresses = peer.Addresses;
  return entry;
}

TrtpSimplePeer PeerFromDirectoryEntry(const ctl::DirectoryEntryAdded& entry) {
  TrtpSimplePeer peer;
  peer.id = entry.Id;
  peer.Friendlyname = entry.FriendlyName;
  peer.Hostname = entry.Host;
  peer.Port = entry.Port;
  // Any nonzero value counts as manual, not just 1.
  peer.isManual = entry.IsManual != 0;
  peer.iface = entry.Iface;
  peer.Addresses = entry.Addresses;
  return peer;
}

} // namespace orvanet
