#pragma once
// What a session does with each datagram its sockets receive, and its
// once-a-second housekeeping. Decisions only: everything the session owns
// (peers, sockets, clock, events) is reached through ISessionContext.

#include "engine/OrvanetPeer.h"
#include "engine/Packet.h"
#include "engine/ParticipantLimits.h"
#include "engine/PeerList.h"
#include "engine/SessionContext.h"
#include "engine/SessionPacket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvanet {

// The clock arithmetic of a CK exchange, all in signed 64-bit ticks.
struct tClockFix {
  int64_t offset;  // local clock minus peer clock
  int64_t latency; // round trip as seen by this side
  int64_t fullTime;
};
// This side initiated: a CK with count 1 came back at local time `now`.
tClockFix ClockFromCount1(int64_t t1, int64_t t2, int64_t now);
// This side responded: the CK with count 2 came at local time `now`.
tClockFix ClockFromCount2(int64_t t1, int64_t t2, int64_t t3, int64_t now);

class tSessionProtocol {
public:
  using tPeerPtr = tPeerList::tPeerPtr;

  explicit tSessionProtocol(ISessionContext& session) : fSession(session) {}

  // A datagram from address:port on the control or the MIDI socket.
  void CtrlDatagram(tByteView d, const std::string& address, uint16_t port);
  void MidiDatagram(tByteView d, const std::string& address, uint16_t port);

  // The timer tick: time-outs, periodic synchronisation, receiver feedback.
  void OnTimer();

  // The five peer searches: the first peer in list order that matches.
  tPeerPtr FindCtrlSSRC(const std::string& address, uint16_t port, uint32_t ssrc);
  tPeerPtr FindMidiSSRC(const std::string& address, uint16_t port, uint32_t ssrc);
  tPeerPtr FindCtrlToken(const std::string& address, uint16_t port, uint32_t token);
  tPeerPtr FindMidiToken(const std::string& address, uint16_t port, uint32_t token);
  tPeerPtr FindNameSSRC(const std::string& address, const std::string& name, uint32_t ssrc);

private:
  bool VersionOk(const tSessionPacket& p, const std::string& address, uint16_t port,
                 const char* head);
  void Diag(DiagLevel s, const std::string& text) { fSession.DiagOutput(s, text); }

  void CtrlIN(tByteView d, const std::string& address, uint16_t port);
  void MidiIN(tByteView d, const std::string& address, uint16_t port);
  void CtrlOK(tByteView d, const std::string& address, uint16_t port);
  void MidiOK(tByteView d, const std::string& address, uint16_t port);
  void NO(tByteView d, const std::string& address, uint16_t port, bool midi);
  void BY(tByteView d, const std::string& address, uint16_t port, bool midi);
  void CtrlRS(tByteView d, const std::string& address, uint16_t port);
  void RL(tByteView d, const std::string& address, uint16_t port, bool midi);
  void CK(tByteView d, const std::string& address, uint16_t port);
  void RTP(tByteView d, const std::string& address, uint16_t port);

  ISessionContext& fSession;
  tReportLimiter fRefusals, fIgnoredLimits;
};

} // namespace orvanet
