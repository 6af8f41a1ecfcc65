/*
 * Checks what peers from the network ask of a session against the limits in ParticipantLimits.h:
 * room for another incoming peer, the age of a half-open invitation, and a remote bitrate limit.
 */
#include "engine/ParticipantLimits.h"

#include "engine/OrvanetPeer.h"

namespace orvanet {

std::string IncomingPeerRefusal(const tPeerList::tSnapshot& peers, const std::string& address) {
  if (peers.size() >= kMaxSessionPeers)
    return "session full (" + std::to_string(kMaxSessionPeers) + " peers)";
  size_t fromAddress = 0;
  // Only incoming, non-persistent peers count towards the per-address limit, so configured peers
  // at the same address never use it up.
  for (const auto& p : peers)
    if (p->Link().incoming && !p->fPersistent && p->PeerIP() == address) ++fromAddress;
  if (fromAddress >= kMaxIncomingPeersPerAddress)
    return "too many peers from one address (" + std::to_string(kMaxIncomingPeersPerAddress) + ")";
  return {};
}

bool HalfOpenExpired(const TOrvanetPeer& peer, int64_t now) {
  const tPeerLink link = peer.Link();
  return link.incoming && !peer.fPersistent && link.state == tPeerState::ControlOpen &&
         now - peer.fInvitedAt >= kHalfOpenTimeout;
}

bool RemoteBitrateAcceptable(uint32_t limit) {
  return limit == 0 || limit >= kMinRemoteBitrate;
}

} // namespace orvanet
