#include "engine/OrvanetPeer.h"

#include "engine/RandomDWord.h"
#include "engine/SessionPacket.h"

namespace orvanet {

bool IsIPv6Address(const std::string& address) {
  return address.find(':') != std::string::npos;
}

TOrvanetPeer::TOrvanetPeer(ISessionContext* session, bool persists, const std::string& id,
                           bool isManual)
    : fToken(RandomDWord()), fPersistent(persists), fSession(session), fManual(isManual),
      fPeerId(id) {}

TOrvanetPeer::~TOrvanetPeer() {
  Release();
}

void TOrvanetPeer::Release() {
  if (fReleased.exchange(true)) return;
  fRemoteBitrate = 0;
  Shutdown();
  if (ISessionContext* session = fSession) {
    session->RecalcBitrate();
    session->NotifyPeer(tPeerEvent::Removed, *this);
  }
  fSession = nullptr;
}

void TOrvanetPeer::SetPort(uint16_t value) {
  fCtrlPort = value;
  fMidiPort = static_cast<uint16_t>(value + 1);
}

void TOrvanetPeer::SetPeerIP(const std::string& v) {
  Set(fPeerIP, v);
  fPeerIpVersion = IsIPv6Address(v) ? tIpVersion::IPv6 : tIpVersion::IPv4;
}

void TOrvanetPeer::Startup() {
  DiagOutput(DIAG_INFO, " Starting up peer");
  {
    std::lock_guard lock(fThreadLock);
    ISessionContext* session = fSession;
    if (!fThread && !GetPortsActive() && session) {
      fInitialSyncDone = false;
      fThread = session->StartPeerThread(*this);
    }
  }
  fEnabled = true;
}

void TOrvanetPeer::Shutdown() {
  DiagOutput(DIAG_INFO, " Shutting down peer");
  std::unique_ptr<IPeerThread> thread;
  {
    std::lock_guard lock(fThreadLock);
    thread = std::move(fThread);
  }
  if (thread) {
    fInitialSyncDone = false;
    thread->StopThread();
    thread.reset(); // waits for the thread to end
  }
  ISessionContext* session = fSession;
  if (fCtrlPortActive && session) {
    SetCtrlPortActive(false);
    SetMidiPortActive(false);
    session->SendCtrl(this, PeerIP(),
                      BuildSessionPacket(CMD_BY, RandomDWord(), session->LocalSSRC(), ""),
                      fCtrlPort);
  }
  fEnabled = false;
}

void TOrvanetPeer::SetCtrlPortActive(bool value) {
  if (DiagActivated(DIAG_BLABBER))
    DiagOutput(DIAG_BLABBER, std::string("SetCtrlPortActive: ") + (value ? "1" : "0"));
  if (fCtrlPortActive.exchange(value) == value) return;
  if (value) {
    if (fMidiPortActive) {
      ClearSysex();
      NotifyActivated();
    }
  } else {
    fLatency = -1;
    if (fMidiPortActive) NotifyInactivated();
  }
}

void TOrvanetPeer::SetMidiPortActive(bool value) {
  if (DiagActivated(DIAG_BLABBER))
    DiagOutput(DIAG_BLABBER, std::string("SetMidiPortActive: ") + (value ? "1" : "0"));
  if (fMidiPortActive.exchange(value) == value) return;
  if (value) {
    if (fCtrlPortActive) {
      ClearSysex();
      NotifyActivated();
    }
  } else {
    fLatency = -1;
    if (fCtrlPortActive) NotifyInactivated();
  }
}

int64_t TOrvanetPeer::GetTime(uint32_t time) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  ISessionContext* session = fSession;
  if (fLastSync != 0 && session) {
    const int64_t now = session->GetTicks();
    int64_t difference = now - fLastSync;
    while (difference >= kWrap) {
      DiagOutput(DIAG_INFO, " clock rolled over before new sync came (lastSync: " +
                                HexUpper(static_cast<uint64_t>(fLastSync.load()), 16) +
                                ", now: " + HexUpper(static_cast<uint64_t>(now), 16) + ", full: " +
                                HexUpper(static_cast<uint64_t>(fFullTime.load()), 16) + ")");
      fFullTime =
          static_cast<int64_t>(static_cast<uint64_t>(fFullTime.load()) + (uint64_t{1} << 32));
      fLastSync = now;
      difference -= kWrap;
    }
  }
  const uint64_t upper = static_cast<uint64_t>(fFullTime.load()) & 0xFFFFFFFF00000000ull;
  return static_cast<int64_t>(upper | time);
}

tBytes TOrvanetPeer::ExecuteSysex(const tBytes& segment, size_t limit) {
  if (segment.empty()) return {};
  const uint8_t f = segment.front(), z = segment.back();
  std::lock_guard lock(fSysexLock);
  if (z == 0xF4) {
    fSysex.clear();
    return {};
  }
  if (f == 0xF0) {
    if (z == 0xF7 || z == 0xF5) {
      fSysex.clear();
      return segment;
    }
    if (z == 0xF0) fSysex.assign(segment.begin(), segment.end() - 1);
    if (fSysex.size() > limit) CutSysex();
    return {};
  }
  if (f == 0xF7 && !fSysex.empty()) {
    const size_t grown = fSysex.size() + segment.size() - (z == 0xF0 ? 2 : 1);
    if (grown > limit) {
      CutSysex();
      return {};
    }
    if (z == 0xF7 || z == 0xF5) {
      tBytes block = std::move(fSysex);
      fSysex.clear();
      block.insert(block.end(), segment.begin() + 1, segment.end());
      return block;
    }
    if (z == 0xF0 && segment.size() >= 2)
      fSysex.insert(fSysex.end(), segment.begin() + 1, segment.end() - 1);
  }
  return {};
}

void TOrvanetPeer::CutSysex() {
  tBytes().swap(fSysex);
  fIntake.CountCutSysex();
}

size_t TOrvanetPeer::PendingSysexBytes() {
  std::lock_guard lock(fSysexLock);
  return fSysex.size();
}

void TOrvanetPeer::ClearSysex() {
  std::lock_guard lock(fSysexLock);
  fSysex.clear();
}

void TOrvanetPeer::ResetTimeout(int32_t ms) {
  if (DiagActivated(DIAG_BLABBER)) DiagOutput(DIAG_BLABBER, " ResetTimeout: " + std::to_string(ms));
  fPeerTimeout = ms;
}

bool TOrvanetPeer::DiagActivated(DiagLevel severity) const {
  ISessionContext* session = fSession;
  return !session || session->DiagActivated(severity);
}

void TOrvanetPeer::DiagOutput(DiagLevel severity, const std::string& diag) const {
  ISessionContext* session = fSession;
  if (!session) {
    DebugOutput("Orvanet::TOrvanetPeer::DiagOutput(" + diag + ") no session found");
    return;
  }
  if (!session->DiagActivated(severity)) return;
  try {
    std::string prefix;
    if (const std::string name = DNSSDName(); !name.empty())
      prefix = name + ":";
    else if (const std::string host = HostName(); !host.empty())
      prefix = host + ":";
    else if (const std::string ip = PeerIP(); !ip.empty())
      prefix = ip + "(" + std::to_string(fCtrlPort) + "):";
    else
      prefix = "unknown peer:";
    session->DiagOutput(severity, prefix + diag);
  } catch (const std::exception& e) {
    DebugOutput("Orvanet::TOrvanetPeer::DiagOutput(" + diag + ") exception occured: " + e.what());
  }
}

void TOrvanetPeer::Notify(tPeerEvent event) {
  if (ISessionContext* session = fSession) session->NotifyPeer(event, *this);
}

std::string TOrvanetPeer::Get(const std::string& field) const {
  std::lock_guard lock(fTextLock);
  return field;
}

void TOrvanetPeer::Set(std::string& field, const std::string& value) {
  std::lock_guard lock(fTextLock);
  field = value;
}

} // namespace orvanet
