/*
 * Turns merged MIDI into queued command lists and RTP packets, and turns received command sections
 * back into timed commands. MergerData shapes each delivery before it reaches tSendQueue: it puts
 * the running status back in front or cuts a long SysEx with SysexSegments. SendMidiPacket wraps
 * one list with the next sequence number and the tick clock. DecodeCommandSection walks a peer's
 * packet through its intake budget, has the peer join the SysEx segments, and then reports what
 * was dropped. SessionBitrate picks the pacing rate from the limits of the connected peers.
 */
#include "engine/PayloadCodec.h"

#include "engine/OrvanetPeer.h"
#include "engine/SessionPacket.h"
#include "engine/TickMath.h"
#include "midi/MIDICommands.h"

#include <algorithm>

namespace orvanet {

tMidiSender::tMidiSender(uint32_t ssrc, uint32_t bitrate, tSeams seams)
    : fVMCurrentBitrate(bitrate), fSSRC(ssrc), fSeams(std::move(seams)) {}

bool tMidiSender::MergerData(bool /*error*/, const tByteArray& MidiData, uint8_t RunningState) {
  if (MidiData.empty()) return true;
  if (MidiData.front() < 0x80) {
    // Only a channel status, 0x80 to 0xEF, is put in front; with any other running state the data
    // bytes are not sent.
    if (RunningState < 0x80 || RunningState > 0xEF) {
      if (fSeams.diag) fSeams.diag(DIAG_BLABBER, " MIDI-data without status byte not sent");
      return true;
    }
    tBytes list;
    list.reserve(MidiData.size() + 1);
    list.push_back(RunningState);
    list.insert(list.end(), MidiData.begin(), MidiData.end());
    return fQueue.Append({std::move(list)}, list.size() >= 256);
  }
  // Deliveries under 256 bytes go as one list; longer ones are cut into segments and appended with
  // the flag set, as a long running-status list is above.
  if (MidiData.size() < 256) return fQueue.Append({MidiData}, false);
  return fQueue.Append(SysexSegments(MidiData), true);
}

std::vector<tBytes> SysexSegments(tByteView data) {
  std::vector<tBytes> segments;
  size_t pos = 0;
  while (pos < data.size()) {
    // Each segment takes at most 255 bytes of data. A 600-byte block from F0 to F7 gives 255, 255
    // and 90; with F7 in front and F0 at the end the segments are 256, 257 and 91 bytes long.
    const size_t n = std::min<size_t>(255, data.size() - pos);
    tBytes chunk;
    chunk.reserve(n + 2);
    // Every segment after the first starts with F7, also the last one when
    // only the closing F7 is left for it: a lone F7 is no segment to a receiver.
    if (pos > 0) chunk.push_back(0xF7);
    chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    const uint8_t last = chunk.back();
    // A segment that does not already end in one of these status bytes gets F0 to mark that the
    // block goes on; the closing F7 of the last segment stays as it is.
    if (last != 0xF0 && last != 0xF4 && last != 0xF5 && last != 0xF7) chunk.push_back(0xF0);
    pos += n;
    segments.push_back(std::move(chunk));
  }
  return segments;
}

size_t tMidiSender::SendMidiPacket(tByteView list) {
  const size_t L = list.size();
  // An empty list, a list over 4095 bytes or a missing send seam returns 0 before the sequence
  // counter is touched, so no number is used up.
  if (L == 0 || L > 4095 || !fSeams.sendToPeers) return 0;
  // The 32-bit counter is cut to 16 bits on the wire: after 65535 the next packet carries 0.
  const auto sequence = static_cast<uint16_t>(fSequence.fetch_add(1));
  const auto timestamp = static_cast<uint32_t>(fSeams.ticks ? fSeams.ticks() : 0);
  // Without these seams the timestamp is 0 and the payload type is 97.
  const uint8_t payloadType = fSeams.payloadType ? fSeams.payloadType() : 97;
  return fSeams.sendToPeers(BuildMidiRtpPacket(payloadType, sequence, timestamp, fSSRC, list));
}

namespace {

void ReportIntakeLoss(TOrvanetPeer& peer, int64_t now) {
  tPeerIntake::tLoss loss;
  if (!peer.fIntake.TakeReport(now, loss)) return;
  peer.DiagOutput(
      DIAG_WARNING,
      " MIDI dropped, more than the peer may have queued: " + std::to_string(loss.commands) +
          " commands, " + std::to_string(loss.packets) + " packets, " +
          std::to_string(loss.cutSysex) + " SysEx blocks over the SysEx size");
}

void DecodeWithinBudget(TOrvanetPeer& peer, tByteView packet, int64_t packetTime, int64_t now,
                        int64_t maxFutureTime,
                        const std::function<void(const tBytes& command, int64_t time)>& schedule);

} // namespace

void DecodeCommandSection(
    TOrvanetPeer& peer, tByteView packet, int64_t packetTime, int64_t now, int64_t maxFutureTime,
    const std::function<void(const tBytes& command, int64_t time)>& schedule) {
  DecodeWithinBudget(peer, packet, packetTime, now, maxFutureTime, schedule);
  // The report comes after decoding, so losses counted in this packet are included; TakeReport
  // decides whether one is due now.
  ReportIntakeLoss(peer, now);
}

namespace {

void DecodeWithinBudget(TOrvanetPeer& peer, tByteView packet, int64_t packetTime, int64_t now,
                        int64_t maxFutureTime,
                        const std::function<void(const tBytes& command, int64_t time)>& schedule) {
  const tCommandSection section = ReadCommandSection(packet);
  if (!section.ok) return;
  // Once the budget is spent, the whole packet is dropped before any command is read.
  if (peer.fIntake.Saturated(now)) return;
  const size_t sysexLimit = peer.fIntake.SysexLimit();
  tByteArray list(section.list.begin(), section.list.end());
  tByteArray runningState; // running status never carries over from another packet
  // Header bit 0x20 says that a delta time comes before the first command; without it the first
  // command is at the packet time.
  int64_t delta = (section.header & 0x20) ? ReadDeltaTime(list) : 0;
  // The packet's time in the peer's clock is moved to the local clock by the peer's clock offset.
  int64_t t = WrapAdd(packetTime, peer.Clock().offset);
  tByteArray command;
  while (!list.empty()) {
    t = WrapAdd(t, delta);
    // The first command that is too far ahead ends the packet: it and every command after it are
    // dropped.
    if (WrapSub(t, now) > maxFutureTime) {
      if (peer.fIntake.CountTooFarAhead(now))
        peer.DiagOutput(DIAG_WARNING, " command was too far in the future (lt:" +
                                          std::to_string(now) + ", ct:" + std::to_string(t) +
                                          ", mt: " + std::to_string(maxFutureTime) + ")");
      return;
    }
    if (!ExtractCommand(list, command, runningState)) {
      peer.DiagOutput(DIAG_ERROR, " ### Midi-frame abort due to error while parsing");
      return;
    }
    if (IsSysexSegment(command)) {
      bool ignored = false;
      const size_t size = command.size();
      // The command is replaced by what the peer returns, and nothing is scheduled while that is
      // empty. A segment the peer ignores is still charged to the budget at its size before the
      // replacement.
      command = peer.ExecuteSysex(command, sysexLimit, &ignored);
      if (ignored) peer.fIntake.Charge(size, now);
    }
    if (!command.empty()) {
      // Admit is called first, so the budget is charged even when no schedule callback is given.
      if (peer.fIntake.Admit(t, command.size(), now) && schedule) schedule(command, t);
      // Any command below F8 clears the peer's SysEx state, so realtime bytes that arrive between
      // segments leave a block in progress alone.
      if (command.front() < 0xF8) peer.ClearSysex();
    }
    delta = ReadDeltaTime(list);
  }
}

} // namespace

} // namespace orvanet

namespace orvanet {

uint32_t SessionBitrate(const tPeerList::tSnapshot& peers, uint32_t standard) {
  bool connected = false;
  // Connected peers with limits 0, 5000 and 8000 give 5000. When every connected peer announces 0,
  // the result is 0xFFFFFFFF; with no connected peer it is `standard`.
  uint32_t bitrate = 0xFFFFFFFF;
  for (const auto& p : peers) {
    if (!p->GetPortsActive()) continue;
    connected = true;
    const uint32_t limit = p->fRemoteBitrate;
    if (limit != 0 && limit < bitrate) bitrate = limit;
  }
  return connected ? bitrate : standard;
}

} // namespace orvanet
