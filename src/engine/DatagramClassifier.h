#pragma once
// Classification of a datagram received on a session's control port or MIDI
// port: which handler gets it, or whether it is dropped. Every drop comes with
// its diagnostic (severity 2).

#include "common/Diag.h"
#include "engine/Packet.h"

#include <cstdint>
#include <string>

namespace orvanet {

enum class tDatagramKind { Drop, IN, OK, NO, BY, CK, RS, RL, RTP };

// `localName` is the receiving session's name (it appears in one diagnostic).
tDatagramKind ClassifyCtrlDatagram(tByteView d, const std::string& localName,
                                   const tDiagOutput& diag);
// Any other datagram of 13 bytes or more is an RTP packet: its header is
// checked by the RTP handler, which reports a refused one once per sender. A CK
// too short for its count is dropped.
tDatagramKind ClassifyMidiDatagram(tByteView d, const tDiagOutput& diag);

} // namespace orvanet
