#pragma once
// The RTP-MIDI payload codec: merged MIDI is queued as command lists (long
// SysEx cut into segments) and leaves in RTP packets as the session's bitrate
// allows; a received command section becomes commands at local times, with
// SysEx segments joined per peer.

#include "common/Diag.h"
#include "engine/Packet.h"
#include "engine/SendQueue.h"
#include "midi/ByteArray.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvanet {

class TOrvanetPeer;

// The sending half for one session. Sending and the clock are seams so that
// the bytes can be checked without sockets. The queue is not locked here: the
// session serialises MergerData and the queue's use.
class tMidiSender {
public:
  struct tSeams {
    std::function<int64_t()> ticks;       // the controller's tick clock
    std::function<uint8_t()> payloadType; // the controller's payload type
    // To every connected peer, in list order; how many it went to.
    std::function<size_t(const tBytes& packet)> sendToPeers;
    tDiagOutput diag; // through the session
  };

  tMidiSender(uint32_t ssrc, uint32_t bitrate, tSeams seams);

  // Queues the merger's output. A delivery that continues a running status
  // gets that status byte in front, so every list sent begins with a status
  // byte; what still has none (a stray data byte) is not sent. False when the
  // queue had no room (the command is lost).
  bool MergerData(bool error, const tByteArray& MidiData, uint8_t RunningState);
  // One RTP packet around `list` (1 to 4095 bytes) to every connected peer;
  // how many it went to.
  size_t SendMidiPacket(tByteView list);

  tSendQueue& Queue() { return fQueue; }
  uint32_t LocalSSRC() const { return fSSRC; }
  int32_t Sequence() const { return fSequence; }
  std::atomic<uint32_t> fVMCurrentBitrate;

private:
  std::atomic<int32_t> fSequence{0};
  const uint32_t fSSRC;
  tSeams fSeams;
  tSendQueue fQueue;
};

// A delivery of 256 bytes or more as lists of at most 257 bytes: F0 … F0,
// then F7 … F0 as often as needed, then F7 … F7.
std::vector<tBytes> SysexSegments(tByteView data);

// Decodes the command section of an accepted RTP packet of `peer`, whose time
// in the peer's clock is `packetTime`. Each command goes to `schedule` with its
// time on the local clock; SysEx segments are joined in the peer first, up to
// its intake's SysEx limit. What the peer's intake budget has no room for is
// dropped there and counted (the whole packet once the budget is spent).
void DecodeCommandSection(TOrvanetPeer& peer, tByteView packet, int64_t packetTime, int64_t now,
                          int64_t maxFutureTime,
                          const std::function<void(const tBytes& command, int64_t time)>& schedule);

} // namespace orvanet

#include "engine/PeerList.h"

namespace orvanet {

// The pacing bitrate of a session with these peers: `standard` while none is
// connected, else the smallest non-zero limit a connected peer announced,
// 0xFFFFFFFF for none.
uint32_t SessionBitrate(const tPeerList::tSnapshot& peers, uint32_t standard);

} // namespace orvanet
