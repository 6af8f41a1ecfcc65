/*
 * Builds and reads the AppleMIDI session datagrams and RTP-MIDI packets as big-endian byte
 * vectors. Each builder appends fields in wire order through the Append helpers, and the readers
 * use the same offsets: session packets carry version, token and SSRC at 4, 8 and 12 and a name
 * from 16, and CK carries its count at 8 and its timestamps from 12. AppendCommandSectionHeader
 * and ReadCommandSection mirror each other on the one- or two-byte command-section header.
 */
#include "engine/SessionPacket.h"

#include "common/NetworkName.h"

namespace orvanet {

// The fixed part is 16 bytes; the 17 reserved also cover the name's terminating zero byte.
tBytes BuildSessionPacket(uint16_t command, uint32_t token, uint32_t ssrc, std::string_view name) {
  tBytes d;
  d.reserve(17 + name.size());
  AppendInt16BE(d, SESSION_SIGNATURE);
  AppendInt16BE(d, command);
  AppendInt32BE(d, SESSION_PROTOCOL_VERSION);
  AppendInt32BE(d, token);
  AppendInt32BE(d, ssrc);
  if (!name.empty()) AppendCString(d, name);
  return d;
}

// 2+2+4 bytes, the count, a zero byte and a zero 16-bit field, then three 64-bit timestamps: 36
// bytes whatever the count.
tBytes BuildSyncPacket(uint32_t ssrc, uint8_t count, uint64_t ts1, uint64_t ts2, uint64_t ts3) {
  tBytes d;
  d.reserve(36);
  AppendInt16BE(d, SESSION_SIGNATURE);
  AppendInt16BE(d, CMD_CK);
  AppendInt32BE(d, ssrc);
  AppendUInt8(d, count);
  AppendUInt8(d, 0);
  AppendInt16BE(d, 0);
  AppendInt64BE(d, ts1);
  AppendInt64BE(d, ts2);
  AppendInt64BE(d, ts3);
  return d;
}

tBytes BuildFeedbackPacket(uint32_t ssrc, uint16_t sequence) {
  tBytes d;
  AppendInt16BE(d, SESSION_SIGNATURE);
  AppendInt16BE(d, CMD_RS);
  AppendInt32BE(d, ssrc);
  AppendInt16BE(d, sequence);
  AppendInt16BE(d, 0);
  return d;
}

tBytes BuildLimitPacket(uint32_t ssrc, uint32_t limit) {
  tBytes d;
  AppendInt16BE(d, SESSION_SIGNATURE);
  AppendInt16BE(d, CMD_RL);
  AppendInt32BE(d, ssrc);
  AppendInt32BE(d, limit);
  return d;
}

void AppendCommandSectionHeader(tBytes& d, size_t length) {
  if (length < 16) {
    AppendUInt8(d, static_cast<uint8_t>(length));
  } else {
    // Two-byte form: for example, length 300 (0x12C) is written as 0x81 then 0x2C.
    AppendUInt8(d, static_cast<uint8_t>(0x80 | ((length >> 8) & 0x0F)));
    AppendUInt8(d, static_cast<uint8_t>(length & 0xFF));
  }
}

tBytes BuildMidiRtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                          tByteView list) {
  tBytes d;
  d.reserve(14 + list.size());
  // 0x80 gives version 2 with no padding, extension or CSRC; masking the type with 0x7F keeps the
  // marker bit clear.
  AppendUInt8(d, 0x80);
  AppendUInt8(d, payloadType & 0x7F);
  AppendInt16BE(d, sequence);
  AppendInt32BE(d, timestamp);
  AppendInt32BE(d, ssrc);
  AppendCommandSectionHeader(d, list.size());
  AppendBytes(d, list);
  return d;
}

tSessionPacket ReadSessionPacket(tByteView d) {
  tSessionPacket p;
  p.command = PacketCommand(d);
  p.version = ReadInt32BE(d, 4);
  p.token = ReadInt32BE(d, 8);
  p.ssrc = ReadInt32BE(d, 12);
  p.name = CleanNetworkName(ReadCString(d, 16));
  return p;
}

tSyncPacket ReadSyncPacket(tByteView d) {
  tSyncPacket p;
  p.ssrc = ReadInt32BE(d, 4);
  p.count = ReadUInt8(d, 8);
  for (size_t k = 0; k < 3; ++k) p.ts[k] = static_cast<int64_t>(ReadInt64BE(d, 12 + 8 * k));
  return p;
}

size_t SyncPacketLengthFor(uint8_t count) {
  // Count 1 carries timestamps 1 and 2, count 2 all three; any other count
  // is read no further than its first timestamp.
  return count == 1 ? 28 : count == 2 ? 36 : 20;
}

tRtpHeader ReadRtpHeader(tByteView d) {
  return {ReadInt16BE(d, 2), ReadInt32BE(d, 4), ReadInt32BE(d, 8)};
}

tCommandSection ReadCommandSection(tByteView packet) {
  tCommandSection s;
  if (packet.size() < 13) return s;
  // The section header sits right after the 12-byte RTP header; with the B bit, its low four bits
  // are the high bits of the length, so 0x81 then 0x2C gives 300 bytes starting at offset 14.
  s.header = packet[12];
  size_t start = 13;
  size_t length = s.header & 0x0F;
  if (s.header & 0x80) {
    if (packet.size() < 14) return s;
    length = length << 8 | packet[13];
    start = 14;
  }
  if (start + length > packet.size()) return s;
  s.ok = true;
  s.list = packet.subspan(start, length);
  return s;
}

} // namespace orvanet
