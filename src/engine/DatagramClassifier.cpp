/*
 * Sorts each datagram from a session's control or MIDI port into the kind of packet it is, or
 * drops it with a diagnostic. Both entry points first require 5 bytes and then read the 16-bit
 * big-endian signature at offset 0. A signed datagram's command is looked up in that port's rule
 * table, which gives its kind and minimum length. On the MIDI port, an unsigned datagram of 13 or
 * more bytes counts as RTP, and a CK must also be as long as its count byte demands. Each drop
 * reports at DIAG_ERROR.
 */
#include "engine/DatagramClassifier.h"

#include "engine/SessionPacket.h"

namespace orvanet {
namespace {

// One command accepted on a port: the kind it maps to, the fewest bytes it may have, and the text
// reported when it has fewer.
struct tRule {
  uint16_t command;
  tDatagramKind kind;
  size_t minimum;
  const char* tooShort;
};

// The diagnostics differ slightly between the two ports; they are kept as the
// system has always written them.
constexpr tRule kCtrlRules[] = {
    {CMD_IN, tDatagramKind::IN, 16, " Data received is too short for parsing \"IN\""},
    {CMD_OK, tDatagramKind::OK, 16, " Data received is too short for parsing \"OK\""},
    {CMD_NO, tDatagramKind::NO, 16, " Data received is too short for parsing \"NO\""},
    {CMD_BY, tDatagramKind::BY, 16, " Data received is too short for parsing \"BY\"!"},
    {CMD_RS, tDatagramKind::RS, 12, " Data received is too short for parsing \"RS\""},
    {CMD_RL, tDatagramKind::RL, 12, " Data received is too short for parsing \"RL\"!"},
};

// The MIDI port accepts CK (20 bytes) where the control port accepts RS, so an RS arriving here is
// reported as an unknown command.
constexpr tRule kMidiRules[] = {
    {CMD_IN, tDatagramKind::IN, 16, " Data received is too short for parsing \"IN\""},
    {CMD_OK, tDatagramKind::OK, 16, " Data received is too short for parsing \"OK\""},
    {CMD_NO, tDatagramKind::NO, 16, " Data received is too short for parsing \"NO\""},
    {CMD_BY, tDatagramKind::BY, 16, " Data received is too short for parsing \"BY\""},
    {CMD_CK, tDatagramKind::CK, 20, " Data received is too short for parsing \"CK\""},
    {CMD_RL, tDatagramKind::RL, 12, " Data received is too short for parsing \"RL\""},
};

// Without a diagnostic sink, drops stay silent.
void Emit(const tDiagOutput& diag, const std::string& text) {
  if (diag) diag(DIAG_ERROR, text);
}

// Linear search that returns the first entry for the command, or null so the caller can report an
// unknown command.
template <size_t N> const tRule* FindRule(const tRule (&rules)[N], uint16_t command) {
  for (const auto& r : rules)
    if (r.command == command) return &r;
  return nullptr;
}

// For example, an RS of 11 bytes against its minimum of 12 gives Drop plus that rule's text, while
// 12 bytes gives RS.
tDatagramKind ApplyRule(const tRule& rule, tByteView d, const tDiagOutput& diag) {
  if (d.size() < rule.minimum) {
    Emit(diag, rule.tooShort);
    return tDatagramKind::Drop;
  }
  return rule.kind;
}

} // namespace

tDatagramKind ClassifyCtrlDatagram(tByteView d, const std::string& localName,
                                   const tDiagOutput& diag) {
  // Checked before anything reads the signature or the command.
  if (d.size() < 5) {
    Emit(diag, " Data received is too short for parsing!");
    return tDatagramKind::Drop;
  }
  // On the control port, a datagram without the session signature is never RTP; the report names
  // the receiving session and shows the first two bytes as hex.
  if (ReadInt16BE(d, 0) != SESSION_SIGNATURE) {
    Emit(diag,
         localName + ": We don't understand this message-type: " + HexUpper(ReadInt16BE(d, 0), 2));
    return tDatagramKind::Drop;
  }
  const uint16_t command = PacketCommand(d);
  if (const tRule* rule = FindRule(kCtrlRules, command)) return ApplyRule(*rule, d, diag);
  Emit(diag, "We don't understand this command: " + HexUpper(command, 2));
  return tDatagramKind::Drop;
}

tDatagramKind ClassifyMidiDatagram(tByteView d, const tDiagOutput& diag) {
  if (d.size() < 5) {
    Emit(diag, " Data received is too short for parsing!");
    return tDatagramKind::Drop;
  }
  if (ReadInt16BE(d, 0) == SESSION_SIGNATURE) {
    const uint16_t command = PacketCommand(d);
    const tRule* rule = FindRule(kMidiRules, command);
    if (!rule) {
      Emit(diag, " We don't understand this command: " + HexUpper(command, 2));
      return tDatagramKind::Drop;
    }
    const tDatagramKind kind = ApplyRule(*rule, d, diag);
    // A CK that passed the fixed 20-byte minimum must also reach the length that
    // SyncPacketLengthFor gives for the count byte at offset 8.
    if (kind == tDatagramKind::CK) {
      const uint8_t count = ReadUInt8(d, 8);
      if (d.size() < SyncPacketLengthFor(count)) {
        Emit(diag,
             " Data received is too short for parsing \"CK\" with count " + std::to_string(count));
        return tDatagramKind::Drop;
      }
    }
    return kind;
  }
  // Unsigned datagrams shorter than 13 bytes cannot be RTP.
  if (d.size() < 13) {
    Emit(diag, " Data received is too short for parsing the MIDI-RTP-data!");
    return tDatagramKind::Drop;
  }
  // The RTP header is checked by the handler, which knows the sender.
  return tDatagramKind::RTP;
}

} // namespace orvanet
