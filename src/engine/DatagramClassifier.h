#pragma once
// Classification of a datagram received on a session's control port or MIDI
// port: which handler gets it, or whether it is dropped. Every drop except that
// of a foreign RTP header comes with its diagnostic (severity 2).

#include "common/Diag.h"
#include "engine/Packet.h"

#include <cstdint>
#include <string>

namespace orvanet {

enum class tDatagramKind { Drop, IN, OK, NO, BY, CK, RS, RL, RTP };

// `localName` is the receiving session's name (it appears in one diagnostic).
tDatagramKind ClassifyCtrlDatagram(tByteView d, const std::string& localName,
                                   const tDiagOutput& diag);
// An RTP packet is accepted only with byte 0 exactly 0x80 and byte 1 exactly
// `payloadType`; anything else is dropped silently. A CK too short for its count
// and an RTP packet whose command section runs past the datagram are dropped.
tDatagramKind ClassifyMidiDatagram(tByteView d, uint8_t payloadType, const tDiagOutput& diag);

} // namespace orvanet
