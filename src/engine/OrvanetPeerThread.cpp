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

struct tAborted {}; // the stop request came during a wait

std::string At(const std::string& address, uint16_t port) {
  return address + "(" + std::to_string(port) + ")";
}

} // namespace

std::string ResolveHostIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

TOrvanetPeerThread::TOrvanetPeerThread(TOrvanetSession& session, TOrvanetPeer& peer)
    : fSession(session), fPeer(peer), fRunning(session.Controller().Services().dnssd->NewCancel()) {
  fThread = std::thread([this] { Execute(); });
}

TOrvanetPeerThread::~TOrvanetPeerThread() {
  StopThread();
  if (fThread.joinable()) fThread.join();
}

void TOrvanetPeerThread::StopThread() {
  fRunning->Cancel();
  std::lock_guard lock(fLock);
  fEvent = true;
  fSignal.notify_all();
}

bool TOrvanetPeerThread::Wait(uint32_t ms) {
  std::unique_lock lock(fLock);
  return fSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return fEvent; });
}

bool TOrvanetPeerThread::Resolve() {
  TOrvanetPeer& p = fPeer;
  const std::string host = p.HostName();
  if (!host.empty()) {
    p.DiagOutput(DIAG_INFO, " Trying to resolve host by DNS:" + host);
    p.fMidiPort = static_cast<uint16_t>(p.fCtrlPort + 1);
    const std::string address = ResolveHostIPv4(host);
    if (address.empty()) {
      // A machine switched on later is connected at a later attempt.
      p.DiagOutput(DIAG_WARNING, " Could not be resolved at this time:" + host);
      return false;
    }
    p.SetPeerIP(address);
    return true;
  }
  const std::string name = p.DNSSDName();
  p.DiagOutput(DIAG_INFO, " Trying to resolve host by DNSSD:" + name);
  if (name.empty() || p.IsManual()) {
    p.DiagOutput(DIAG_ERROR, " No DNSSD-name to resolve!");
    throw tAborted{};
  }
  std::vector<std::string> addresses;
  uint16_t port = 0;
  fSession.Controller().Services().dnssd->ResolvePeer(name, fSession.ResolveTimeout(),
                                                      fRunning.get(), addresses, port);
  if (addresses.empty()) {
    p.DiagOutput(DIAG_WARNING, " Could not be resolved at this time:" + name);
    return false;
  }
  if (addresses.front().empty()) {
    p.DiagOutput(DIAG_WARNING, " Empty address resolved at this time:" + name);
    return false;
  }
  p.DiagOutput(DIAG_VERBOSE, " Resolved at this time:" + addresses.front());
  p.SetPeerIP(addresses.front());
  p.SetPort(port);
  return true;
}

bool TOrvanetPeerThread::Invite(bool midi, const std::string& address) {
  TOrvanetPeer& p = fPeer;
  const tBytes invitation =
      BuildSessionPacket(CMD_IN, p.fToken, fSession.LocalSSRC(), fSession.LocalDNSSDName());
  const auto active = [&] { return midi ? p.fMidiPortActive.load() : p.fCtrlPortActive.load(); };
  for (int round = 0; round < 12 && !active(); ++round) {
    const uint16_t port = midi ? p.fMidiPort : p.fCtrlPort;
    p.DiagOutput(DIAG_INFO, std::string(" Sending INVITE on ") + (midi ? "midi" : "control") +
                                "-port to resolved host: " + At(address, port));
    if (midi)
      fSession.SendMIDI(&p, address, invitation, port);
    else
      fSession.SendCtrl(&p, address, invitation, port);
    for (int i = 0; i < 10 && !active(); ++i)
      if (Wait(100)) break;
    if (Wait(0)) break;
  }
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
      if (Wait(0)) throw tAborted{};
      p.SetPeerIP("");
      const bool resolved = Resolve();
      if (resolved && Wait(0)) {
        p.DiagOutput(DIAG_INFO, " Thread externally aborted");
        throw tAborted{};
      }
      bool connected = false;
      if (resolved) {
        const std::string address = p.PeerIP();
        if (p.GetPortsActive()) {
          p.DiagOutput(DIAG_INFO, " Already connected");
          connected = true;
        } else if (!Invite(false, address)) {
          p.DiagOutput(DIAG_INFO, " Connection to control-port could not be established: " +
                                      At(address, p.fCtrlPort));
          SayGoodbye(address);
          const std::string where = address + ":" + std::to_string(p.fCtrlPort);
          fSession.ControllerWarning(Lang("Verbindung fehlgeschlagen", "Connection failed"),
                                     where + Lang(" hat nicht auf den Verbindungswunsch reagiert.",
                                                  " has not answered the connection request."));
          p.SetPeerIP("");
        } else {
          p.DiagOutput(DIAG_INFO,
                       " Connection to control-port established: " + At(address, p.fCtrlPort));
          if (p.GetPortsActive()) {
            p.DiagOutput(DIAG_INFO, " Already connected");
            connected = true;
          } else if (!Invite(true, address)) {
            p.DiagOutput(DIAG_INFO, " Connection to MIDI-port could not be established: " +
                                        At(address, p.fMidiPort));
            SayGoodbye(address);
            p.SetCtrlPortActive(false);
            p.SetPeerIP("");
          } else {
            p.DiagOutput(DIAG_INFO,
                         " Connection to MIDI-port established: " + At(address, p.fMidiPort));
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
      if (connected) {
        p.DiagOutput(DIAG_INFO, " Now waiting for disconnect from outside...");
        while (p.GetPortsActive()) wait(500);
        p.DiagOutput(DIAG_INFO, " External side disconnected, now waiting for next try...");
        wait(30000);
      } else {
        p.DiagOutput(DIAG_INFO, " Waiting for next connection try...");
        wait(30000);
      }
    }
  } catch (const tAborted&) {
    p.DiagOutput(DIAG_INFO, " Outboundthread terminated");
  } catch (const std::exception& e) {
    ReportCaughtException("TOrvanetPeerThread::Execute");
    p.DiagOutput(DIAG_FATAL, std::string(" Thread terminated unexpectedly: ") + e.what());
  } catch (...) {
    ReportCaughtException("TOrvanetPeerThread::Execute");
    p.DiagOutput(DIAG_FATAL, " Thread terminated unexpectedly: unknown exception");
  }
}

} // namespace orvanet
