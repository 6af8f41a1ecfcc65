#pragma once
// The AppleMIDI session packets (IN, OK, NO, BY, CK, RS, RL) and the RTP header
// of the MIDI packets, byte for byte. Builders give the datagram; readers take
// a datagram that has passed classification (so its minimum length is there).

#include "engine/Packet.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanet {

inline constexpr uint16_t SESSION_SIGNATURE = 0xFFFF;
inline constexpr uint32_t SESSION_PROTOCOL_VERSION = 2;

enum tSessionCommand : uint16_t {
  CMD_IN = 0x494E, // invitation
  CMD_OK = 0x4F4B, // invitation accepted
  CMD_NO = 0x4E4F, // invitation rejected
  CMD_BY = 0x4259, // end of session
  CMD_CK = 0x434B, // clock synchronisation
  CMD_RS = 0x5253, // receiver feedback
  CMD_RL = 0x524C, // bitrate limit
};

// IN, OK, NO, BY: signature, command, version 2, token, SSRC and, when `name`
// is not empty, the name with a zero byte.
tBytes BuildSessionPacket(uint16_t command, uint32_t token, uint32_t ssrc, std::string_view name);
// CK, always 36 bytes.
tBytes BuildSyncPacket(uint32_t ssrc, uint8_t count, uint64_t ts1, uint64_t ts2, uint64_t ts3);
// RS, always 12 bytes.
tBytes BuildFeedbackPacket(uint32_t ssrc, uint16_t sequence);
// RL, 12 bytes (never sent by the engine; peers and tests use it).
tBytes BuildLimitPacket(uint32_t ssrc, uint32_t limit);

// The command-section header of a list of `length` bytes: one byte below 16,
// else two with the B bit set.
void AppendCommandSectionHeader(tBytes& d, size_t length);
// An RTP packet: V=2, no padding, extension, CSRC or marker, then the command
// section header and `list`. No journal.
tBytes BuildMidiRtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                          tByteView list);

inline uint16_t PacketCommand(tByteView d) {
  return ReadInt16BE(d, 2);
}

struct tSessionPacket {
  uint16_t command = 0;
  uint32_t version = 0;
  uint32_t token = 0;
  uint32_t ssrc = 0;
  std::string name; // from offset 16, cleaned (CleanNetworkName); empty when absent
};
tSessionPacket ReadSessionPacket(tByteView d);

struct tSyncPacket {
  uint32_t ssrc = 0;
  uint8_t count = 0;
  std::array<int64_t, 3> ts{};
};
tSyncPacket ReadSyncPacket(tByteView d);
// Bytes a CK with this count needs to be read whole: 20, 28 or 36.
size_t SyncPacketLengthFor(uint8_t count);

struct tRtpHeader {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};
tRtpHeader ReadRtpHeader(tByteView d);

// The command list of an RTP packet, or an empty view with `ok` false when the
// section's length runs past the end of the datagram.
struct tCommandSection {
  bool ok = false;
  uint8_t header = 0;
  tByteView list;
};
tCommandSection ReadCommandSection(tByteView packet);

} // namespace orvanet
