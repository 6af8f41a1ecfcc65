// Decodes arbitrary RTP packets' command sections of one peer, packet after
// packet, so that SysEx reassembly state carries between inputs' packets.
// Input: packets separated by the byte sequence 'PK'.

#include "../FakeSession.h"
#include "engine/PayloadCodec.h"
#include "engine/SessionPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace orvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test::FakeSession session;
  auto peer = session.Connected("{A}", "192.0.2.1", 5004, 0x0000000A);
  size_t start = 0;
  size_t scheduled = 0;
  while (start <= size) {
    size_t end = start;
    while (end + 1 < size && !(data[end] == 'P' && data[end + 1] == 'K')) ++end;
    if (end + 1 >= size) end = size;
    tBytes packet = BuildMidiRtpPacket(97, 0, 0, 0x0A, {});
    packet.pop_back(); // the empty section's header byte; the input supplies its own
    packet.insert(packet.end(), data + start, data + end);
    peer->SetClock({.offset = static_cast<int64_t>(ReadInt64BE(packet, 14))});
    DecodeCommandSection(*peer, packet, static_cast<int64_t>(ReadInt32BE(packet, 13)), 1000,
                         6000000, [&](const tBytes& command, int64_t) {
                           if (command.empty()) __builtin_trap();
                           ++scheduled;
                         });
    start = end + 2;
  }
  return 0;
}
