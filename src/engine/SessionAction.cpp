/*
 * Carries out each action in vector order, through the session or through the peer it names.
 * Peer-directed kinds dereference a.peer, while SendCtrl and SendMidi pass it on as a pointer that
 * may be null. Notify forwards only the Added, Latency and LostPackets events; the other events do
 * nothing here.
 */
#include "engine/SessionAction.h"

#include "engine/OrvanetPeer.h"

namespace orvanet {
namespace {

void Notify(TOrvanetPeer& peer, tPeerEvent event) {
  switch (event) {
  case tPeerEvent::Added:
    peer.NotifyAdded();
    break;
  case tPeerEvent::Latency:
    peer.NotifyLatency(); // only once the peer is synchronised
    break;
  case tPeerEvent::LostPackets:
    peer.NotifyLostPackets();
    break;
  default:
    // Activation, inactivation and removal follow from the peer's changes.
    break;
  }
}

} // namespace

void ApplySessionActions(const tSessionActions& actions, ISessionContext& session) {
  using K = tSessionAction::tKind;
  for (const tSessionAction& a : actions) {
    TOrvanetPeer* peer = a.peer.get();
    switch (a.kind) {
    case K::SendCtrl:
      session.SendCtrl(peer, a.address, a.bytes, a.port);
      break;
    case K::SendMidi:
      session.SendMIDI(peer, a.address, a.bytes, a.port);
      break;
    case K::SayGoodbye:
      peer->SayGoodbye();
      break;
    case K::Diag:
      session.DiagOutput(a.level, a.text);
      break;
    case K::PeerDiag:
      peer->DiagOutput(a.level, a.text);
      break;
    case K::Warn:
      session.ControllerWarning(a.caption, a.text);
      break;
    case K::AddPeer:
      // The peer is attached to the session before the session's list holds it.
      peer->Attach(&session);
      session.AddPeer(a.peer);
      break;
    case K::RemovePeer:
      session.RemovePeer(peer);
      break;
    case K::ShutdownPeer:
      peer->Shutdown();
      break;
    case K::UpdatePeer:
      peer->Apply(a.update);
      break;
    case K::Notify:
      Notify(*peer, a.event);
      break;
    case K::RecalcBitrate:
      session.RecalcBitrate();
      break;
    case K::Deliver:
      // Uses the received datagram's view when one is set; otherwise it uses the copied bytes.
      session.DecodeCommandSection(*peer, a.view.empty() ? tByteView(a.bytes) : a.view, a.time);
      break;
    }
  }
}

} // namespace orvanet
