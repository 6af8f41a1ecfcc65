#include "engine/PayloadCodec.h"

#include "engine/OrvanetPeer.h"
#include "engine/SessionPacket.h"
#include "engine/TickMath.h"
#include "midi/MIDICommands.h"

#include <algorithm>

namespace orvanet {

tMidiSender::tMidiSender(uint32_t ssrc, uint32_t bitrate, tSeams seams)
    : fVMCurrentBitrate(bitrate), fSSRC(ssrc), fSeams(std::move(seams)) {}

void tMidiSender::MergerData(bool /*error*/, const tByteArray& MidiData, uint8_t RunningState) {
  if (MidiData.empty()) return;
  if (MidiData.front() < 0x80) {
    if (RunningState < 0x80 || RunningState > 0xEF) {
      if (fSeams.diag) fSeams.diag(DIAG_BLABBER, " MIDI-data without status byte not sent");
      return;
    }
    tBytes list;
    list.reserve(MidiData.size() + 1);
    list.push_back(RunningState);
    list.insert(list.end(), MidiData.begin(), MidiData.end());
    SendMidiPacket(list);
    return;
  }
  if (MidiData.size() < 256)
    SendMidiPacket(MidiData);
  else
    SendSysexSegmented(MidiData);
}

void tMidiSender::SendSysexSegmented(const tBytes& data) {
  size_t pos = 0;
  tBytes chunk;
  while (pos < data.size()) {
    const size_t n = std::min<size_t>(255, data.size() - pos);
    chunk.clear();
    // Every segment after the first starts with F7, also the last one when
    // only the closing F7 is left for it: a lone F7 is no segment to a receiver.
    if (pos > 0) chunk.push_back(0xF7);
    chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    const uint8_t last = chunk.back();
    if (last != 0xF0 && last != 0xF4 && last != 0xF5 && last != 0xF7) chunk.push_back(0xF0);
    pos += n;
    SendMidiPacket(chunk);
  }
}

void tMidiSender::SendMidiPacket(tByteView list) {
  const size_t L = list.size();
  if (L == 0 || L > 4095) return;
  const auto sequence = static_cast<uint16_t>(fSequence.fetch_add(1));
  const auto timestamp = static_cast<uint32_t>(fSeams.ticks ? fSeams.ticks() : 0);
  const uint8_t payloadType = fSeams.payloadType ? fSeams.payloadType() : 97;
  const tBytes packet = BuildMidiRtpPacket(payloadType, sequence, timestamp, fSSRC, list);
  if (fSeams.sendToPeers) fSeams.sendToPeers(packet);
  PoliceTiming(L);
}

uint32_t PacingMillis(size_t L, uint32_t bitrate) {
  if (bitrate == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(L) * 10000 / bitrate);
}

void tMidiSender::PoliceTiming(size_t L) {
  const uint32_t bitrate = fVMCurrentBitrate;
  if (bitrate == 0) {
    if (fSeams.diag && (!fSeams.diagActivated || fSeams.diagActivated(DIAG_BLABBER)))
      fSeams.diag(DIAG_BLABBER, " Not policing timing (" + std::to_string(L) + ")");
    return;
  }
  const uint32_t ms = PacingMillis(L, bitrate);
  if (fSeams.diag)
    fSeams.diag(DIAG_BLABBER,
                " Policing timing: " + std::to_string(ms) + " msecs (" + std::to_string(L) + ")");
  if (ms > 0 && fSeams.sleep) fSeams.sleep(ms);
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
  ReportIntakeLoss(peer, now);
}

namespace {

void DecodeWithinBudget(TOrvanetPeer& peer, tByteView packet, int64_t packetTime, int64_t now,
                        int64_t maxFutureTime,
                        const std::function<void(const tBytes& command, int64_t time)>& schedule) {
  const tCommandSection section = ReadCommandSection(packet);
  if (!section.ok) return;
  if (peer.fIntake.Saturated(now)) return;
  const size_t sysexLimit = peer.fIntake.SysexLimit();
  tByteArray list(section.list.begin(), section.list.end());
  tByteArray runningState; // running status never carries over from another packet
  int64_t delta = (section.header & 0x20) ? ReadDeltaTime(list) : 0;
  int64_t t = WrapAdd(packetTime, peer.fOffset);
  tByteArray command;
  while (!list.empty()) {
    t = WrapAdd(t, delta);
    if (WrapSub(t, now) > maxFutureTime) {
      peer.DiagOutput(DIAG_WARNING, " command was too far in the future (lt:" +
                                        std::to_string(now) + ", ct:" + std::to_string(t) +
                                        ", mt: " + std::to_string(maxFutureTime) + ")");
      return;
    }
    if (!ExtractCommand(list, command, runningState)) {
      peer.DiagOutput(DIAG_ERROR, " ### Midi-frame abort due to error while parsing");
      return;
    }
    if (IsSysexSegment(command)) command = peer.ExecuteSysex(command, sysexLimit);
    if (!command.empty()) {
      if (peer.fIntake.Admit(t, command.size(), now) && schedule) schedule(command, t);
      if (command.front() < 0xF8) peer.ClearSysex();
    }
    delta = ReadDeltaTime(list);
  }
}

} // namespace

} // namespace orvanet

namespace orvanet {

uint32_t SessionBitrate(const tPeerList::tSnapshot& peers, uint32_t standard) {
  if (peers.empty()) return standard;
  uint32_t bitrate = 0xFFFFFFFF;
  for (const auto& p : peers) {
    const uint32_t limit = p->fRemoteBitrate;
    if (limit != 0 && limit < bitrate) bitrate = limit;
  }
  return bitrate;
}

} // namespace orvanet
