/*
 * Runs one peer's outbound connection loop on its own thread. Each pass resolves the peer's
 * address, by host name through the system resolver or else by DNS-SD name. It then invites on the
 * control port and then on the MIDI port, sends the initial clock synchronisation packets, and
 * waits until the connection ends before the next pass. The stop request is a manual-reset flag
 * under fLock, signalled through fSignal, which also cancels a DNS-SD resolve through fRunning.
 * This thread never opens a port itself; it only reads the peer's port flags, which other code
 * sets when answers arrive.
 */
#include "engine/OrvanetPeerThread.h"

#include "common/CrashReport.h"
#include "common/Language.h"
#include "engine/OrvanetPeer.h"
#include "engine/OrvanetSession.h"
#include "engine/OrvanetSessionController.h"
#include "engine/RandomDWord.h"
#include "engine/SessionPacket.h"

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <pthread.h>
#include <stdexcept>

namespace orvanet {
namespace {

// Thrown by any wait that sees the stop request, and by Resolve when there is nothing to resolve.
// Only Execute catches it, so nested calls need no return codes to unwind.
struct tAborted {}; // the stop request came during a wait

std::string At(const std::string& address, uint16_t port) {
  return address + "(" + std::to_string(port) + ")";
}

} // namespace

// Only the first result is used. A failed lookup or an empty result list gives an empty string,
// which Resolve treats as not resolved for now.
std::string ResolveHostIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[INET_ADDRSTRLEN] = {};
  // The cast holds because the hints restrict the results to AF_INET.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

// fRunning is created before the thread starts, so Execute can pass it to a DNS-SD resolve.
// fThread is the last member and starts last, once everything Execute uses exists.
TOrvanetPeerThread::TOrvanetPeerThread(TOrvanetSession& session, TOrvanetPeer& peer)
    : fSession(session), fPeer(peer), fRunning(session.Controller().Services().dnssd->NewCancel()) {
  fThread = std::thread([this] { Execute(); });
}

// StopThread comes first so that a thread blocked in Wait, or in a resolve, returns and the join
// cannot hang.
TOrvanetPeerThread::~TOrvanetPeerThread() {
  StopThread();
  if (fThread.joinable()) fThread.join();
}

// The resolve is cancelled first, then the flag is set under fLock, so a waiter cannot miss it
// between its check and its sleep. fEvent is never cleared, so every later Wait returns true at
// once.
void TOrvanetPeerThread::StopThread() {
  fRunning->Cancel();
  std::lock_guard lock(fLock);
  fEvent = true;
  fSignal.notify_all();
}

// Wait(0) is a plain poll of the stop flag.
bool TOrvanetPeerThread::Wait(uint32_t ms) {
  std::unique_lock lock(fLock);
  return fSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return fEvent; });
}

// A configured host name wins over the DNS-SD name. `port` starts as the peer's control port; only
// the DNS-SD path hands it to the resolve, which may replace it.
bool TOrvanetPeerThread::Resolve(std::string& address, uint16_t& port) {
  TOrvanetPeer& p = fPeer;
  port = p.fCtrlPort;
  const std::string host = p.HostName();
  if (!host.empty()) {
    p.DiagOutput(DIAG_INFO, " Trying to resolve host by DNS:" + host);
    address = ResolveHostIPv4(host);
    if (address.empty()) {
      // A machine switched on later is connected at a later attempt.
      p.DiagOutput(DIAG_WARNING, " Could not be resolved at this time:" + host);
      return false;
    }
    return true;
  }
  const std::string name = p.DNSSDName();
  p.DiagOutput(DIAG_INFO, " Trying to resolve host by DNSSD:" + name);
  // A manual peer, or one without a DNS-SD name, has nothing to resolve. Throwing ends the thread
  // instead of retrying forever.
  if (name.empty() || p.IsManual()) {
    p.DiagOutput(DIAG_ERROR, " No DNSSD-name to resolve!");
    throw tAborted{};
  }
  std::vector<std::string> addresses;
  fSession.Controller().Services().dnssd->ResolvePeer(name, fSession.ResolveTimeout(),
                                                      fRunning.get(), addresses, port);
  if (addresses.empty()) {
    p.DiagOutput(DIAG_WARNING, " Could not be resolved at this time:" + name);
    return false;
  }
  // Only the first address is used, and an empty one counts as no result.
  if (addresses.front().empty()) {
    p.DiagOutput(DIAG_WARNING, " Empty address resolved at this time:" + name);
    return false;
  }
  p.DiagOutput(DIAG_VERBOSE, " Resolved at this time:" + addresses.front());
  address = addresses.front();
  return true;
}

// Sends the same IN up to 12 times, with up to ten 100 ms waits between sends, and stops early
// once the port is active or a NO came. With no answer at all it gives up after about 12 seconds.
bool TOrvanetPeerThread::Invite(bool midi, const std::string& address) {
  TOrvanetPeer& p = fPeer;
  const tBytes invitation =
      BuildSessionPacket(CMD_IN, p.fToken, fSession.LocalSSRC(), fSession.LocalDNSSDName());
  const auto active = [&] { return midi ? p.fMidiPortActive.load() : p.fCtrlPortActive.load(); };
  // A refusal counts as an answer so that the rounds stop, but active() stays false and the caller
  // sees a failure.
  const auto answered = [&] { return active() || p.fRefused; };
  for (int round = 0; round < 12 && !answered(); ++round) {
    const uint16_t port = midi ? p.fMidiPort : p.fCtrlPort;
    p.DiagOutput(DIAG_INFO, std::string(" Sending INVITE on ") + (midi ? "midi" : "control") +
                                "-port to resolved host: " + At(address, port));
    if (midi)
      fSession.SendMIDI(&p, address, invitation, port);
    else
      fSession.SendCtrl(&p, address, invitation, port);
    for (int i = 0; i < 10 && !answered(); ++i)
      if (Wait(100)) break;
    // Once the stop flag is set, Wait returns true immediately, so a stop that ended the inner
    // loop also ends the outer one here.
    if (Wait(0)) break;
  }
  // A stop overrides any result: even a port that just became active is not reported, and the
  // caller unwinds instead.
  if (Wait(0)) {
    p.DiagOutput(DIAG_INFO, midi ? " Thread externally aborted:" : " Thread externally aborted");
    throw tAborted{};
  }
  return active();
}

void TOrvanetPeerThread::SayGoodbye(const std::string& address) {
  fSession.SendCtrl(&fPeer, address,
                    BuildSessionPacket(CMD_BY, RandomDWord(), fSession.LocalSSRC(), ""),
                    fPeer.fCtrlPort);
}

void TOrvanetPeerThread::ForgetAddress() {
  // The address of a connected peer is never taken away: every search for
  // its packets goes by it.
  if (!fPeer.fCtrlPortActive && !fPeer.fMidiPortActive) fPeer.SetPeerIP("");
}

// After a MIDI-port failure, the control port opened by the first invitation is closed locally
// after the BY. A control-port failure warns the user instead.
void TOrvanetPeerThread::InvitationFailed(bool midi, const std::string& address) {
  TOrvanetPeer& p = fPeer;
  const uint16_t port = midi ? p.fMidiPort : p.fCtrlPort;
  if (p.fRefused) {
    // The NO handler has said goodbye to what was open.
    p.DiagOutput(DIAG_INFO, std::string(" Invitation refused on ") +
                                (midi ? "midi-port: " : "control-port: ") + At(address, port));
  } else {
    p.DiagOutput(DIAG_INFO, std::string(" Connection to ") + (midi ? "MIDI-port" : "control-port") +
                                " could not be established: " + At(address, port));
    SayGoodbye(address);
    if (midi) {
      p.SetCtrlPortActive(false);
    } else {
      const std::string where = address + ":" + std::to_string(port);
      fSession.ControllerWarning(Lang("Verbindung fehlgeschlagen", "Connection failed"),
                                 where + Lang(" hat nicht auf den Verbindungswunsch reagiert.",
                                              " has not answered the connection request."));
    }
  }
  // Runs in both cases; the address is kept only while some port is still active.
  ForgetAddress();
}

void TOrvanetPeerThread::Execute() {
  pthread_setname_np(pthread_self(), "OrvPeerThread");
  TOrvanetPeer& p = fPeer;
  const auto wait = [this, &p](uint32_t ms) {
    if (Wait(ms)) {
      p.DiagOutput(DIAG_INFO, " Thread externally aborted");
      throw tAborted{};
    }
  };
  try {
    p.DiagOutput(DIAG_INFO, " Startup-Thread started: ");
    for (;;) {
      // Checked at the top of each pass, so a stop that comes between passes ends the thread
      // before any network work.
      if (Wait(0)) throw tAborted{};
      // A NO from an earlier attempt must not end this attempt's invitation at once.
      p.fRefused = false;
      bool connected = false;
      std::string address;
      uint16_t port = 0;
      bool resolved = false;
      if (p.GetPortsActive()) {
        // The other side invited us during the wait.
        p.DiagOutput(DIAG_INFO, " Already connected");
        connected = true;
      } else {
        ForgetAddress();
        resolved = Resolve(address, port);
        if (resolved && Wait(0)) {
          p.DiagOutput(DIAG_INFO, " Thread externally aborted");
          throw tAborted{};
        }
      }
      if (resolved) {
        // Checked again after the resolve, which can take up to the resolve timeout: the peer may
        // have invited us meanwhile, and its address and ports must not be overwritten then.
        if (p.GetPortsActive()) {
          p.DiagOutput(DIAG_INFO, " Already connected");
          connected = true;
        } else {
          p.SetPeerIP(address);
          p.SetPort(port);
        }
      }
      if (resolved && !connected) {
        if (!Invite(false, address)) {
          InvitationFailed(false, address);
        } else {
          p.DiagOutput(DIAG_INFO,
                       " Connection to control-port established: " + At(address, p.fCtrlPort));
          if (p.GetPortsActive()) {
            p.DiagOutput(DIAG_INFO, " Already connected");
            connected = true;
          } else if (!Invite(true, address)) {
            InvitationFailed(true, address);
          } else {
            p.DiagOutput(DIAG_INFO,
                         " Connection to MIDI-port established: " + At(address, p.fMidiPort));
            // Six sync packets 1.5 s apart, about nine seconds in all. The wait throws on a stop,
            // so an interrupted sync never marks the peer as synchronised.
            for (int round = 0; round < 6; ++round) {
              p.DiagOutput(DIAG_INFO, " Initial-Sync to peer");
              fSession.SendMIDI(&p, address,
                                BuildSyncPacket(fSession.LocalSSRC(), 0,
                                                static_cast<uint64_t>(fSession.GetTicks()), 0, 0),
                                p.fMidiPort);
              wait(1500);
            }
            p.fInitialSyncDone = true;
            p.NotifyLatency();
            p.DiagOutput(DIAG_INFO, " Initial Sync done");
            connected = true;
          }
        }
      }
      const uint32_t retry = fSession.Controller().RetryWait;
      if (connected) {
        p.DiagOutput(DIAG_INFO, " Now waiting for disconnect from outside...");
        while (p.GetPortsActive()) wait(500);
        p.DiagOutput(DIAG_INFO, " External side disconnected, now waiting for next try...");
        wait(retry);
      } else {
        p.DiagOutput(DIAG_INFO, " Waiting for next connection try...");
        wait(retry);
      }
    }
  } catch (const tAborted&) {
    p.DiagOutput(DIAG_INFO, " Outboundthread terminated");
  } catch (const std::exception& e) {
    // No exception leaves the thread function; any other failure is reported and ends the thread.
    ReportCaughtException("TOrvanetPeerThread::Execute");
    p.DiagOutput(DIAG_FATAL, std::string(" Thread terminated unexpectedly: ") + e.what());
  } catch (...) {
    ReportCaughtException("TOrvanetPeerThread::Execute");
    p.DiagOutput(DIAG_FATAL, " Thread terminated unexpectedly: unknown exception");
  }
}

} // namespace orvanet
