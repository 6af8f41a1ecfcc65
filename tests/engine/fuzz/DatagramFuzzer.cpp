// Feeds one datagram to a session's control or MIDI port, with a few peers in
// every state, so that classification and every handler behind it run on
// arbitrary bytes. Byte 0 picks the port and the sender; the rest is the
// datagram.

#include "../FakeSession.h"
#include "engine/SessionProtocol.h"

#include <cstddef>
#include <cstdint>

using namespace orvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  test::FakeSession session;
  session.checkId = (data[0] & 0x40) ? "" : "{ID}";
  session.removeOnDisconnect = data[0] & 0x20;
  auto connected = session.Connected("{A}", "192.0.2.1", 5004, 0x0000000A);
  connected->SetSynchronised(true);
  auto incoming = session.Connected("{B}", "192.0.2.1", 6004, 0x0000000B, false);
  incoming->SetIncoming(true);
  auto half = session.MakePeer("{C}", "192.0.2.1", 7004);
  half->fPeerSSRC = 0x0000000C;
  half->SetCtrlPortActive(true);
  tSessionProtocol protocol(session);
  const uint16_t ports[] = {5004, 5005, 6004, 6005, 7004, 7005, 8004, 8005};
  const uint16_t port = ports[data[0] & 7];
  const tByteView datagram(data + 1, size - 1);
  tSessionActions actions;
  if (data[0] & 0x80)
    protocol.MidiDatagram(datagram, "192.0.2.1", port, session.ticks, actions);
  else
    protocol.CtrlDatagram(datagram, "192.0.2.1", port, session.ticks, actions);
  ApplySessionActions(actions, session);
  actions.clear();
  protocol.OnTimer(session.ticks, actions);
  ApplySessionActions(actions, session);
  return 0;
}
