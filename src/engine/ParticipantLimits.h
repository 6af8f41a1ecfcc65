#pragma once
// Bounds on what peers on the network can make a session hold or do: how many
// incoming peers it takes in, how long an invitation may stay half done, and
// the slowest bitrate limit a peer may impose on the session's sending.

#include "engine/PeerList.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanet {

class TOrvanetPeer;

// Peers of one session; further incoming invitations are refused.
inline constexpr size_t kMaxSessionPeers = 256;
// Incoming peers of one session from one address.
inline constexpr size_t kMaxIncomingPeersPerAddress = 16;
// Ticks (100 µs) an incoming peer may stay connected on its control port
// only, before its IN on the MIDI port.
inline constexpr int64_t kHalfOpenTimeout = 100000;
// The lowest bitrate limit (bit/s) taken from a peer: a tenth of the MIDI
// cable's 31,250 bit/s. Lower limits would stall the session's sending.
inline constexpr uint32_t kMinRemoteBitrate = 3125;

// Why a session with `peers` takes no new incoming peer from `address`; empty
// when it may.
std::string IncomingPeerRefusal(const tPeerList::tSnapshot& peers, const std::string& address);

// True for an incoming, not persistent peer whose invitation reached only the
// control port, kHalfOpenTimeout or longer before `now`.
bool HalfOpenExpired(const TOrvanetPeer& peer, int64_t now);

// True when a peer's bitrate limit is taken: 0 (no limit) or at least
// kMinRemoteBitrate.
bool RemoteBitrateAcceptable(uint32_t limit);

} // namespace orvanet
