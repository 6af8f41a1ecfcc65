#pragma once
// One step a session takes in answer to a datagram or its timer tick, as
// tSessionProtocol decides it: send this, add, remove or change that peer, say
// this, warn, notify, play that MIDI. The session applies the steps in order,
// on its loop (ApplySessionActions); tests read them as they are.

#include "common/Diag.h"
#include "engine/OrvanetPeer.h"
#include "engine/Packet.h"
#include "engine/SequenceTracker.h"
#include "engine/SessionContext.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

// Changes of one peer, made together. The connection's ports come last: their
// change fires the peer's events, which see the other fields changed.
struct tPeerUpdate {
  std::optional<bool> incoming; // who initiated the connection of now
  std::optional<int64_t> invitedAt;
  std::optional<int32_t> timeout;  // ms of silence left, renewed
  std::optional<int32_t> timeLeft; // the same, counted down by the timer
  std::optional<uint32_t> ssrc;
  std::optional<std::string> name;
  std::optional<uint16_t> midiPort;
  std::optional<uint32_t> remoteBitrate;
  std::optional<bool> headerRefusedLogged;
  std::optional<int32_t> syncTimer;
  std::optional<uint32_t> feedbackSent;
  std::optional<uint32_t> sequence;
  std::optional<tSequenceTracker> tracker;
  std::optional<int64_t> lostPackets;
  // The clock relation, whole. With a sample of a clock exchange, whose
  // offset joins the recent ones, the offset is the best of those.
  std::optional<tPeerClock> clock;
  std::optional<tClockSample> clockSample;
  std::optional<bool> synchronised;
  std::optional<bool> ctrlActive, midiActive;
  std::optional<tPeerEnd> ended; // how the connection (or our attempt) ended
};

struct tSessionAction {
  enum class tKind {
    SendCtrl,      // bytes to address:port from the control socket; peer may be null
    SendMidi,      // the same from the MIDI socket
    SayGoodbye,    // BY to both ports of the peer
    Diag,          // text through the session
    PeerDiag,      // text through the peer (prefixed with its name)
    Warn,          // caption and text for the user
    AddPeer,       // a new peer joins the session
    RemovePeer,    // the peer is taken out and torn down
    ShutdownPeer,  // its outbound connection ends; BY when it was connected
    UpdatePeer,    // its fields change together (tPeerUpdate)
    Notify,        // the peer's event
    RecalcBitrate, // the session's pacing follows its peers' limits
    Deliver,       // the command section of an accepted RTP packet, at `time`
  };
  tKind kind;
  std::shared_ptr<TOrvanetPeer> peer;
  std::string address;
  uint16_t port = 0;
  tBytes bytes;
  // Deliver: the packet, when it is the datagram as received (valid until
  // the actions are applied); else `bytes`.
  tByteView view;
  DiagLevel level = DIAG_INFO;
  std::string caption, text;
  tPeerEvent event = tPeerEvent::Added;
  tPeerUpdate update;
  int64_t time = 0;
};

using tSessionActions = std::vector<tSessionAction>;

// Carries the actions out in order, through `session`.
void ApplySessionActions(const tSessionActions& actions, ISessionContext& session);

} // namespace orvanet
