#pragma once
// The RTP-MIDI payload codec: merged MIDI becomes one RTP packet per message
// (long SysEx cut into segments) with the sending thread paced to the bitrate;
// a received command section becomes commands at local times, with SysEx
// segments joined per peer.

#include "common/Diag.h"
#include "engine/Packet.h"
#include "midi/ByteArray.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvanet {

class TOrvanetPeer;

// The sending half for one session. Sending, sleeping and the clock are seams
// so that the bytes and the pauses can be checked without sockets.
class tMidiSender {
public:
  struct tSeams {
    std::function<int64_t()> ticks;                        // the controller's tick clock
    std::function<uint8_t()> payloadType;                  // the controller's payload type
    std::function<void(const tBytes& packet)> sendToPeers; // every connected peer, list order
    std::function<void(uint32_t ms)> sleep;                // pause of the calling thread
    tDiagOutput diag;                                      // through the session
    std::function<bool(DiagLevel)> diagActivated;          // empty: always
  };

  tMidiSender(uint32_t ssrc, uint32_t bitrate, tSeams seams);

  // The merger's output. A delivery that continues a running status gets that
  // status byte in front, so every list sent begins with a status byte; what
  // still has none (a stray data byte) is not sent.
  void MergerData(bool error, const tByteArray& MidiData, uint8_t RunningState);
  // Cuts a delivery of 256 bytes or more into lists of at most 257 bytes.
  void SendSysexSegmented(const tBytes& data);
  // One RTP packet around `list` (1 to 4095 bytes) to every connected peer,
  // then the pause for its bytes.
  void SendMidiPacket(tByteView list);
  // Sleeps L × 10,000 / bitrate milliseconds (10 bits per byte on a MIDI cable).
  void PoliceTiming(size_t L);

  uint32_t LocalSSRC() const { return fSSRC; }
  int32_t Sequence() const { return fSequence; }
  std::atomic<uint32_t> fVMCurrentBitrate;

private:
  std::atomic<int32_t> fSequence{0};
  const uint32_t fSSRC;
  tSeams fSeams;
};

// Milliseconds of the pause for L bytes at `bitrate` bits per second; 0 for
// bitrate 0 (no pacing).
uint32_t PacingMillis(size_t L, uint32_t bitrate);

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

// The pacing bitrate of a session with these peers: `standard` without peers,
// else the smallest non-zero limit a peer announced, 0xFFFFFFFF for none.
uint32_t SessionBitrate(const tPeerList::tSnapshot& peers, uint32_t standard);

} // namespace orvanet
