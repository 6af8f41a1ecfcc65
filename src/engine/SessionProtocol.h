#pragma once
// What a session does with each datagram its sockets receive, and its
// once-a-second housekeeping, as decisions: the datagram, its sender and the
// time in; the actions (SessionAction.h) out, appended to `out` for the
// session to apply on its loop. The decisions read the session's facts and
// its peers and change nothing themselves; SessionProtocol.cpp opens with the
// table of datagram kind, peer search and actions.

#include "engine/OrvanetPeer.h"
#include "engine/Packet.h"
#include "engine/ParticipantLimits.h"
#include "engine/PeerList.h"
#include "engine/SessionAction.h"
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

  explicit tSessionProtocol(ISessionFacts& session) : fSession(session) {}

  // A datagram from address:port on the control or the MIDI socket, received
  // at `now` (ticks). A Deliver action may point into `d`.
  void CtrlDatagram(tByteView d, const std::string& address, uint16_t port, int64_t now,
                    tSessionActions& out);
  void MidiDatagram(tByteView d, const std::string& address, uint16_t port, int64_t now,
                    tSessionActions& out);

  // The timer tick: time-outs, periodic synchronisation, receiver feedback.
  void OnTimer(int64_t now, tSessionActions& out);

  // The five peer searches: the first peer in list order that matches.
  tPeerPtr FindCtrlSSRC(const std::string& address, uint16_t port, uint32_t ssrc) const;
  tPeerPtr FindMidiSSRC(const std::string& address, uint16_t port, uint32_t ssrc) const;
  tPeerPtr FindCtrlToken(const std::string& address, uint16_t port, uint32_t token) const;
  tPeerPtr FindMidiToken(const std::string& address, uint16_t port, uint32_t token) const;
  tPeerPtr FindNameSSRC(const std::string& address, const std::string& name, uint32_t ssrc) const;

private:
  // One decision under way: the sender, the time and where its actions go.
  struct tIn {
    tByteView d;
    const std::string& address;
    uint16_t port;
    int64_t now;
    tSessionActions& out;
  };

  bool VersionOk(const tSessionPacket& p, const tIn& in, const char* head);

  void CtrlIN(const tIn& in);
  void MidiIN(const tIn& in);
  void CtrlOK(const tIn& in);
  void MidiOK(const tIn& in);
  void NO(const tIn& in, bool midi);
  void BY(const tIn& in, bool midi);
  void CtrlRS(const tIn& in);
  void RL(const tIn& in, bool midi);
  void CK(const tIn& in);
  void RTP(const tIn& in);

  ISessionFacts& fSession;
  tReportLimiter fRefusals, fIgnoredLimits;
};

} // namespace orvanet
