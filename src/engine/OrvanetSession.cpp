/*
 * Runs one local session and switches its parts on and off together under fEnableLock. It owns the
 * control and MIDI UDP sockets on a port and the next one, for IPv4 and, when supported, IPv6. It
 * also owns the virtual port, the physical MIDI ports and the peer list. Incoming datagrams become
 * a list of actions from fProtocol, which are then applied. Decoded MIDI goes through the
 * controller's scheduler to the physical output and the virtual port. Outgoing MIDI from the
 * inputs meets in the merger, is queued by fSender and drained on the loop at the session's
 * bitrate to every connected peer. A once-a-second loop timer drives the protocol's timeouts.
 */
#include "engine/OrvanetSession.h"

#include "common/CrashReport.h"
#include "common/Language.h"
#include "common/NetworkName.h"
#include "engine/OrvanetSessionController.h"
#include "engine/PeerConnection.h"
#include "engine/RandomDWord.h"
#include "midi/MidiDeviceList.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace orvanet {
namespace {

// Pairs tried: from 5004 these are 5004, 5006 and so on up to 5102 (5004 + 2 × 49).
constexpr int kPortAttempts = 50;

// Steady-clock microseconds, the time base of the send queue's pacing and loss reports.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Compares device names ignoring case, so "USB MIDI" matches "usb midi".
bool ContainsNoCase(const std::vector<std::string>& names, const std::string& name) {
  const auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  const std::string n = lower(name);
  return std::any_of(names.begin(), names.end(), [&](const auto& x) { return lower(x) == n; });
}

} // namespace

// The SSRC is random for each session object. The sender starts at the controller's standard
// bitrate until RecalcBitrate adjusts it.
TOrvanetSession::TOrvanetSession(TOrvanetSessionController& SessionController)
    : fSessionController(SessionController), fSSRC(RandomDWord()),
      fSender(fSSRC, SessionController.VMStandardBitrate(), MakeSenderSeams()) {}

// The session is switched off first, so the sockets, merger and timer are gone before any peer is
// released. Peers are taken out of the list before Release, so their teardown runs without the
// list lock. The final UpdateEventSource then finds no enabled peer and removes the scheduled
// source.
TOrvanetSession::~TOrvanetSession() {
  SetEnabled(false);
  StopSending();
  {
    std::lock_guard lock(fVMPortLock);
    fVMPort.reset();
  }
  for (auto& peer : fPeers.TakeAll()) {
    peer->fEnabled = false;
    peer->Release();
  }
  UpdateEventSource();
}

// The sender reaches the session only through these four callbacks: the clock, the payload type,
// the send to all peers and the log.
tMidiSender::tSeams TOrvanetSession::MakeSenderSeams() {
  return {[this] { return fSessionController.GetTicks(); },
          [this] { return fSessionController.PayloadType.load(); },
          [this](const tBytes& packet) { return SendToPeers(packet); },
          [this](DiagLevel severity, const std::string& text) { DiagOutput(severity, text); }};
}

// Names and devices -----------------------------------------------------------

std::string TOrvanetSession::LocalName() const {
  // Names are read and written only under fNameLock and returned as copies, so a caller never
  // holds a reference into a string that another call may replace.
  std::lock_guard lock(fNameLock);
  return fLocalName;
}
std::string TOrvanetSession::LocalDNSSDName() const {
  std::lock_guard lock(fNameLock);
  return fDNSSDName;
}
void TOrvanetSession::SetLocalName(const std::string& name) {
  std::lock_guard lock(fNameLock);
  fLocalName = name;
}
void TOrvanetSession::SetLocalDNSSDName(const std::string& name) {
  std::lock_guard lock(fNameLock);
  fDNSSDName = name;
}
std::string TOrvanetSession::MidiInDev() const {
  std::lock_guard lock(fNameLock);
  return fMidiInDev;
}
std::string TOrvanetSession::MidiOutDev() const {
  std::lock_guard lock(fNameLock);
  return fMidiOutDev;
}
bool TOrvanetSession::HasPhysicalInput() const {
  // fMergerLock also guards fPhysicalInput; the cast lets this const method take it.
  std::lock_guard lock(const_cast<std::mutex&>(fMergerLock));
  return fPhysicalInput != nullptr;
}
bool TOrvanetSession::HasPhysicalOutput() const {
  std::lock_guard lock(fOutputLock);
  return fPhysicalOutput != nullptr;
}

// The log and warning texts of one direction, so that one SwitchDevice serves both input and
// output.
struct tDeviceTexts {
  const char* notCreated;
  const char* german;
  const char* english;
  const char* deactivated;
  const char* activated;
};

static const tDeviceTexts kInputTexts{
    " Physical MIDI-in-port not created: ",
    "Physikalischer MIDI-In-Port konnte nicht geöffnet werden!",
    "Physical MIDI-in-port could not be opened!",
    " Physical MIDI-in-port deactivated: ", " Physical MIDI-in-port activated: "};
static const tDeviceTexts kOutputTexts{
    " Physical MIDI-out-port not created: ",
    "Physikalischer MIDI-Out-Port konnte nicht geöffnet werden!",
    "Physical MIDI-out-port could not be opened!",
    " Physical MIDI-out-port deactivated: ", " Physical MIDI-out-port activated: "};

// While the session is active, the new device is opened first and swapped in under its lock only
// on success, so a failed open leaves the old device running. The old device is released after the
// lock is dropped. While the session is inactive, only the name is stored, for EnableSession to
// open. An empty name closes the device. Returns 0, the open error, or 1 when the open failed with
// code 0.
template <typename TPort, typename TOpen>
uint32_t TOrvanetSession::SwitchDevice(const std::string& name, std::string& configured,
                                       std::mutex& lock, TPort& current, const tDeviceTexts& texts,
                                       TOpen open) {
  // Not while the session is being switched on or off: a new input must not
  // outlive the merger it feeds.
  std::lock_guard serial(fEnableLock);
  bool active;
  {
    std::lock_guard guard(fMergerLock);
    active = fMerger != nullptr;
  }
  if (active) {
    TPort port;
    if (!name.empty()) {
      uint32_t e = 0;
      port = open(e);
      if (!port) {
        const std::string detail = name + " (" + MmsystemErrorText(static_cast<int>(e)) + ")";
        DiagOutput(DIAG_ERROR, texts.notCreated + detail);
        ControllerWarning(Lang(texts.german, texts.english), detail);
        // Returns before `configured` changes, so the previous name remains configured.
        return e ? e : 1;
      }
    }
    TPort old;
    {
      std::lock_guard guard(lock);
      old = std::exchange(current, std::move(port));
    }
    if (old) {
      std::string oldName;
      {
        std::lock_guard guard(fNameLock);
        oldName = configured;
      }
      DiagOutput(DIAG_INFO, texts.deactivated + oldName);
      // Released only after the port lock is dropped, so that lock is not held while the device
      // closes.
      old.reset();
    }
    if (!name.empty()) DiagOutput(DIAG_INFO, texts.activated + name);
  }
  // Stored even while the session is inactive; EnableSession opens it later.
  std::lock_guard guard(fNameLock);
  configured = name;
  return 0;
}

// Skips the work when that device is already open. Otherwise the factory takes the merger's input
// feed; fEnableLock, held by SwitchDevice, keeps the merger from going away meanwhile.
uint32_t TOrvanetSession::SetMidiInDev(const std::string& name) {
  if (name == MidiInDev() && HasPhysicalInput()) return 0;
  return SwitchDevice(name, fMidiInDev, fMergerLock, fPhysicalInput, kInputTexts, [&](uint32_t& e) {
    tMIDIDataCallback feed;
    {
      std::lock_guard lock(fMergerLock);
      feed = fMerger->Input();
    }
    auto port =
        std::make_unique<tMIDIPortIn>(std::move(feed), fSessionController.Services().midiDevices);
    e = static_cast<uint32_t>(port->Enable(name));
    // A port whose Enable fails is destroyed here, and its error goes back through `e`.
    return e == 0 ? std::move(port) : nullptr;
  });
}

uint32_t TOrvanetSession::SetMidiOutDev(const std::string& name) {
  if (name == MidiOutDev() && HasPhysicalOutput()) return 0;
  return SwitchDevice(
      name, fMidiOutDev, fOutputLock, fPhysicalOutput, kOutputTexts, [&](uint32_t& e) {
        // The output is shared so that ScheduledEventOut can finish a send on its own copy while
        // this swaps the device out.
        auto port = std::make_shared<tMIDIPortOut>(fSessionController.Services().midiDevices);
        e = static_cast<uint32_t>(port->Enable(name));
        return e == 0 ? std::move(port) : nullptr;
      });
}

// Follows the system's device list. It closes a configured input that vanished and reopens one
// that came back, matching names without case. Nothing happens while the session is off or no
// input is configured.
void TOrvanetSession::PhysicalInputsChanged(const std::vector<std::string>& names) {
  const std::string name = MidiInDev();
  if (!fEnabled || name.empty()) return;
  if (HasPhysicalInput() && !ContainsNoCase(names, name)) {
    std::unique_ptr<tMIDIPortIn> old;
    {
      std::lock_guard lock(fMergerLock);
      old = std::move(fPhysicalInput);
    }
    old.reset();
    DiagOutput(DIAG_INFO, " Physical MIDI-in-port vanished: " + name);
  } else if (!HasPhysicalInput() && ContainsNoCase(names, name)) {
    // SetMidiInDev logs its own failure if the reopen does not succeed.
    SetMidiInDev(name);
    DiagOutput(DIAG_INFO, " Physical MIDI-in-port reinstated: " + name);
  }
}

// The same as for the input, for the configured output.
void TOrvanetSession::PhysicalOutputsChanged(const std::vector<std::string>& names) {
  const std::string name = MidiOutDev();
  if (!fEnabled || name.empty()) return;
  if (HasPhysicalOutput() && !ContainsNoCase(names, name)) {
    {
      std::lock_guard lock(fOutputLock);
      fPhysicalOutput.reset();
    }
    DiagOutput(DIAG_INFO, " Physical MIDI-out-port vanished: " + name);
  } else if (!HasPhysicalOutput() && ContainsNoCase(names, name)) {
    SetMidiOutDev(name);
    DiagOutput(DIAG_INFO, " Physical MIDI-out-port reinstated: " + name);
  }
}

// Activation ----------------------------------------------------------------------

void TOrvanetSession::SetEnabled(bool Value) {
  // fEnableLock orders switching against SwitchDevice and against other switch calls. Asking for
  // the current state does nothing.
  std::lock_guard lock(fEnableLock);
  if (Value == fEnabled) return;
  if (Value)
    EnableSession();
  else
    DisableSession();
}

// Does nothing while the controller is disabled. The steps run in order: virtual port, merger,
// physical ports, UDP sockets, sender, DNS-SD, then the flags, the peers and the timer. A failed
// virtual port in mode 1, failed sockets or a failed timer undo the whole switch through
// DisableSession.
void TOrvanetSession::EnableSession() {
  auto& c = fSessionController;
  if (!c.Enabled()) return;
  const std::string name = LocalName();
  // 1. Virtual port.
  if (c.VMCreationMode() != 2) {
    uint32_t error = 0;
    // The callback holds only a weak reference, so a port callback that comes after the session is
    // destroyed does nothing.
    std::weak_ptr<TOrvanetSession> self = weak_from_this();
    auto port = c.Services().virtualPorts->CreatePort(
        name,
        [self](const uint8_t* data, size_t length) {
          if (auto s = self.lock()) s->VirtualPortCallback(data, length);
        },
        static_cast<uint32_t>(std::max(0, c.VMSysexSize())) * 1024, error);
    if (!port) {
      const std::string text = c.Services().virtualPorts->ErrorText(error);
      DiagOutput(DIAG_ERROR, " Portavix-port not created: " + text);
      ControllerWarning(Lang("Portavix-Port nicht erzeugt!", "Portavix-port not created!"), text);
      if (c.VMCreationMode() == 1) {
        DisableSession();
        return;
      }
    } else {
      std::lock_guard lock(fVMPortLock);
      fVMPort = std::move(port);
    }
  }
  // 2. The merged input.
  {
    std::lock_guard lock(fMergerLock);
    // fVirtualInput feeds the merger, and VirtualPortData writes to it under fMergerLock. Merged
    // data reaches the sender through MergerData.
    fMerger = std::make_unique<tMidiMerger>(
        [this](bool error, const tByteArray& data, uint8_t rs) { MergerData(error, data, rs); });
    fVirtualInput = fMerger->AddInput();
  }
  // 3. Physical ports; a failure reports itself and once more here.
  const auto reopen = [this](uint32_t (TOrvanetSession::*set)(const std::string&),
                             const std::string& dev) {
    // A second attempt is made only after a non-zero result.
    if ((this->*set)(dev) != 0) (this->*set)(dev);
  };
  // The names are cleared so that the calls below go through SwitchDevice even for names already
  // configured; their own short-cut compare would fail otherwise only by chance.
  const std::string in = MidiInDev(), out = MidiOutDev();
  {
    std::lock_guard lock(fNameLock);
    fMidiInDev.clear();
    fMidiOutDev.clear();
  }
  reopen(&TOrvanetSession::SetMidiInDev, in);
  reopen(&TOrvanetSession::SetMidiOutDev, out);
  {
    // A device that failed keeps its configured name for the next attempt.
    std::lock_guard lock(fNameLock);
    fMidiInDev = in;
    fMidiOutDev = out;
  }
  // 4.-6. Ports.
  if (!OpenPorts()) {
    DisableSession();
    const std::string from = std::to_string(fPort), to = std::to_string(fPort + 100);
    DiagOutput(DIAG_ERROR, " UDP-Ports creation failed!");
    ControllerWarning(Lang("UDP-Ports nicht geöffnet!", "UDP-Ports creation failed!"),
                      IsGerman() ? "Ports " + from + " bis " + to + " nicht verfügbar"
                                 : "Ports " + from + " to " + to + " not available");
    return;
  }
  StartSending();
  // 7. DNS-SD.
  RegisterDNSSD();
  // 8.
  fConfigEnabled = true;
  fEnabled = true;
  RecalcBitrate(); // the rate follows the peers connected now, not an earlier run
  NotifyEnabled();
  // Only after fEnabled is set, because StartPeers returns early otherwise.
  StartPeers();
  // 9.
  try {
    // The timer is armed on the loop, since fTimer is touched only there. An exception from Call
    // counts as a failed timer and switches the session off again.
    fSessionController.Loop().Call([this] { StartTimer(); });
  } catch (const std::exception& e) {
    DiagOutput(DIAG_ERROR, std::string(" session-timer not created: ") + e.what());
    ControllerWarning(
        Lang("Session-Timer konnte nicht gestartet werden!", "Session-timer could not be started!"),
        e.what());
    DisableSession();
  }
  // 10.
  DiagOutput(DIAG_INFO, " MIDI-service was instanciated on ports " + std::to_string(ftmpPort) +
                            " & " + std::to_string(ftmpPort + 1));
}

// Tries port pairs from the configured port upward in steps of 2, until every socket needed opens
// on one pair: four with IPv6, two without. A pair where any socket fails is dropped whole; the
// sockets already made are destroyed when that attempt ends. If the configured 5004 is busy, 5006
// and 5007 come next.
bool TOrvanetSession::OpenPorts() {
  auto& c = fSessionController;
  // A configured port 0 searches from 5004 upward like a busy port.
  ftmpPort = fPort != 0 ? fPort.load() : uint16_t{5004};
  const uint16_t first = ftmpPort;
  const bool v6 = c.IPv6Supported();
  auto& loop = c.Loop();
  const auto ctrlHandler = [this](tByteView d, const std::string& a, uint16_t p) {
    CtrlReceived(d, a, p);
  };
  for (int attempt = 0; attempt < kPortAttempts;
       ++attempt, ftmpPort = static_cast<uint16_t>(ftmpPort + 2)) {
    const uint16_t port = ftmpPort;
    // 0 and 65535 are skipped: 65535 leaves no port above it for MIDI, and the step of 2 wraps
    // past the top of the range to 0.
    if (port == 0 || port == 65535) continue;
    std::string error;
    auto ctrl4 = std::make_unique<tUdpServer>(loop, false, ctrlHandler);
    if (!ctrl4->Open(port, error)) {
      DiagOutput(DIAG_WARNING, " Control-Port ipv4 could not be opended: " + std::to_string(port));
      continue;
    }
    std::unique_ptr<tUdpServer> ctrl6;
    if (v6) {
      ctrl6 = std::make_unique<tUdpServer>(loop, true, ctrlHandler);
      if (!ctrl6->Open(port, error)) {
        DiagOutput(DIAG_WARNING,
                   " Control-Port ipv6 could not be opended: " + std::to_string(port));
        continue;
      }
    }
    const uint16_t midiPort = static_cast<uint16_t>(port + 1);
    auto midi4 = std::make_unique<tUdpServer>(
        loop, false,
        [this](tByteView d, const std::string& a, uint16_t p) { MidiReceived(d, a, p, false); });
    if (!midi4->Open(midiPort, error)) {
      DiagOutput(DIAG_WARNING, " Midi-Port ipv4 could not be opended: " + std::to_string(midiPort));
      continue;
    }
    std::unique_ptr<tUdpServer> midi6;
    if (v6) {
      midi6 = std::make_unique<tUdpServer>(
          loop, true,
          [this](tByteView d, const std::string& a, uint16_t p) { MidiReceived(d, a, p, true); });
      if (!midi6->Open(midiPort, error)) {
        DiagOutput(DIAG_WARNING,
                   " Midi-Port ipv6 could not be opended: " + std::to_string(midiPort));
        continue;
      }
    }
    // Only a pair that opened completely replaces the session's sockets.
    fCtrlUDP = std::move(ctrl4);
    fCtrlUDPv6 = std::move(ctrl6);
    fMidiUDP = std::move(midi4);
    fMidiUDPv6 = std::move(midi6);
    // Listeners hear of the port whenever the pair differs from the configured one, including when
    // the configured port is 0.
    if (port != first || fPort == 0) {
      DiagOutput(DIAG_INFO, " Ports have been temporarily changed to " + std::to_string(port) +
                                " & " + std::to_string(midiPort));
      c.FireSessionPortChanged(LocalName(), port);
    }
    return true;
  }
  // After 50 failed pairs, the working port falls back to the configured one.
  ftmpPort = fPort.load();
  return false;
}

// Registers the session under its DNS-SD name on the working port. Any failure only warns; the
// session stays enabled.
void TOrvanetSession::RegisterDNSSD() {
  auto& dnssd = *fSessionController.Services().dnssd;
  const std::string dnsName = LocalDNSSDName();
  const std::string title = dnsName + Lang(": DNSSD Service konnte nicht registriert werden!",
                                           ": DNSSD service could not be registered!");
  if (dnssd.CurrentBackEnd() == 0) {
    DiagOutput(DIAG_WARNING, " DNSSD service (" + dnsName +
                                 ") could not be registered: Bonjour not instanciated!");
    ControllerWarning(title, Lang("Bonjour nicht aktiviert.", "Bonjour not instanciated."));
    return;
  }
  auto failed = [this, dnsName, title](int32_t result) {
    if (result == 0) return;
    DiagOutput(DIAG_WARNING, " DNSSD service (" + dnsName +
                                 ") could not be registered: " + std::to_string(result));
    ControllerWarning(title, Lang("Bonjour-Service-Erzeugung fehlgeschlagen: ",
                                  "Bonjour-service-creation failed with: ") +
                                 std::to_string(result));
  };
  fBJInstance = dnssd.CreateRegistration(dnsName, ftmpPort);
  // The outcome is reported when it comes; the session (and the next one)
  // does not wait for the probing. fBJInstance goes before the session does.
  if (fBJInstance)
    fBJInstance->Activate(failed);
  else
    failed(-65537);
}

// Tears down in the reverse order of EnableSession. Sending and the timer stop before the peers
// and sockets, so no drain or tick uses a closed socket. The physical input closes before the
// merger it feeds, and the virtual port goes last. It serves both as the off switch and as the
// undo of a failed EnableSession.
void TOrvanetSession::DisableSession() {
  fEnabled = false;
  StopSending(); // what waits to be sent goes at once, however slow the bitrate
  DiagOutput(DIAG_INFO, " MIDI-service shutdown ");
  StopTimer(); // a tick already running finishes before the sockets go
  StopPeers();
  ftmpPort = fPort.load();
  // The physical input first: it feeds the merger until it is closed.
  std::unique_ptr<tMIDIPortIn> input;
  {
    std::lock_guard lock(fMergerLock);
    input = std::move(fPhysicalInput);
  }
  input.reset();
  std::unique_ptr<tMidiMerger> merger;
  {
    std::lock_guard lock(fMergerLock);
    fVirtualInput = nullptr;
    merger = std::move(fMerger);
  }
  merger.reset();
  {
    std::lock_guard lock(fOutputLock);
    fPhysicalOutput.reset();
  }
  fBJInstance.reset();
  CloseSockets();
  if (!fSessionController.Shutdown()) fConfigEnabled = false;
  NotifyEnabled();
  // Moved out under its lock and released outside it, so a ScheduledEventOut holding a copy can
  // finish its send.
  std::shared_ptr<IVirtualPortDriver::IPort> port;
  {
    std::lock_guard lock(fVMPortLock);
    port = std::move(fVMPort);
  }
  port.reset();
}

// Fires at the next whole second of the loop clock: at 12.4 s it fires at 13 s. The callback
// re-arms only while the session is enabled and only if OnTimer armed no timer itself, so each
// tick arms at most one successor.
void TOrvanetSession::StartTimer() {
  auto& loop = fSessionController.Loop();
  // On whole seconds of the loop's clock: the ticks of all sessions share one wake-up.
  const auto next = std::chrono::floor<std::chrono::seconds>(loop.Now().time_since_epoch()) +
                    std::chrono::seconds(1);
  fTimer = loop.AddTimer(TEventLoop::TimePoint(next), [this] {
    fTimer = 0;
    OnTimer();
    if (fEnabled && fTimer == 0) StartTimer();
  });
}

// fTimer is touched only on the loop, here and in StartTimer.
void TOrvanetSession::StopTimer() {
  auto& loop = fSessionController.Loop();
  loop.Call([this, &loop] {
    loop.CancelTimer(fTimer);
    fTimer = 0;
  });
}

// Each socket is closed before it is destroyed; missing ones are skipped.
void TOrvanetSession::CloseSockets() {
  for (auto* s : {&fCtrlUDP, &fMidiUDP, &fCtrlUDPv6, &fMidiUDPv6}) {
    if (*s) (*s)->Close();
  }
  fCtrlUDP.reset();
  fMidiUDP.reset();
  fCtrlUDPv6.reset();
  fMidiUDPv6.reset();
}

void TOrvanetSession::NotifyEnabled() {
  fSessionController.FireSessionEnabled(LocalName(), fEnabled);
}

// Peers ------------------------------------------------------------------------

void TOrvanetSession::AddPeer(std::shared_ptr<TOrvanetPeer> peer) {
  // The peer is marked enabled under the list lock before it joins the list. UpdateEventSource
  // then creates the scheduled source if this is the first enabled peer.
  std::lock_guard lock(fPeers.Critical());
  peer->fEnabled = true;
  fPeers.Append(std::move(peer));
  UpdateEventSource();
}

// A peer that is not in the list gives an empty take, and nothing else happens.
void TOrvanetSession::RemovePeer(TOrvanetPeer* peer) {
  std::shared_ptr<TOrvanetPeer> taken;
  {
    std::lock_guard lock(fPeers.Critical());
    taken = fPeers.Take(peer);
    if (taken) taken->fEnabled = false;
    UpdateEventSource();
  }
  // Torn down outside the lock: it waits for the peer's thread.
  if (taken) taken->Release();
}

// The index refers to a snapshot, with -1 when the peer is absent. It can be stale once the list
// changes.
int TOrvanetSession::FindPeer(const std::string& id) {
  const auto peers = fPeers.Snapshot();
  for (size_t i = 0; i < peers.size(); ++i)
    if (peers[i]->PeerId() == id) return static_cast<int>(i);
  return -1;
}

std::shared_ptr<TOrvanetPeer> TOrvanetSession::PeerById(const std::string& id) {
  for (auto& p : fPeers.Snapshot())
    if (p->PeerId() == id) return p;
  return nullptr;
}

void TOrvanetSession::StartPeers() {
  if (!fEnabled) return;
  for (auto& p : fPeers.Snapshot()) p->Startup();
  UpdateEventSource();
}

// Walks a snapshot backwards. Persistent peers stay in the list with their connection ended;
// others are removed and released.
void TOrvanetSession::StopPeers() {
  const auto peers = fPeers.Snapshot();
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    if ((*it)->fPersistent)
      (*it)->Shutdown();
    else
      RemovePeer(it->get());
  }
  UpdateEventSource();
}

// Creates the scheduled-event source when some peer is enabled and removes it when none is.
// Removal is postponed while the session runs and events are still queued; OnTimer calls this each
// second until the queue is empty.
void TOrvanetSession::UpdateEventSource() {
  std::lock_guard lock(fPeers.Critical());
  bool anyEnabled = false;
  for (auto& p : fPeers.Snapshot()) anyEnabled |= p->fEnabled.load();
  if (anyEnabled && !fScheduledEvents) {
    fScheduledEvents = fSessionController.Scheduler().AddEventSource(
        [this](bool error, const tByteArray& data, uint8_t rs) {
          ScheduledEventOut(error, data, rs);
        });
  } else if (!anyEnabled && fScheduledEvents) {
    // MIDI already received is still played (a note-off stamped ahead must
    // not be lost): while the session runs, at its time, the timer retiring
    // the queue once it is empty; when the session goes, at once, before its
    // ports close.
    if (fEnabled && fScheduledEvents->Count() > 0) return;
    fSessionController.Scheduler().RemoveEventSource(fScheduledEvents, true);
    fScheduledEvents = nullptr;
  }
}

// The connection object that serves as a peer's outbound connection. It gets the loop, this
// session, the peer lookups and the controller's retry wait.
std::unique_ptr<IPeerThread> TOrvanetSession::StartPeerThread(TOrvanetPeer& peer) {
  auto& c = fSessionController;
  return std::make_unique<tPeerConnection>(
      c.Loop(), *this, peer, PeerLookup(c.Lookups(), *c.Services().dnssd), c.RetryWait);
}

// Sending ----------------------------------------------------------------------

bool TOrvanetSession::Send(bool midi, TOrvanetPeer* peer, const std::string& address,
                           const tBytes& packet, uint16_t port) {
  // With a peer, the family comes from its stored IP version; without one, from the address text.
  const bool v6 = peer ? peer->fPeerIpVersion == tIpVersion::IPv6 : IsIPv6Address(address);
  tUdpServer* socket =
      midi ? (v6 ? fMidiUDPv6.get() : fMidiUDP.get()) : (v6 ? fCtrlUDPv6.get() : fCtrlUDP.get());
  const std::string kind = std::string(midi ? "midi-port" : "ctrl-port") + (v6 ? " ipv6" : " ipv4");
  std::string reason;
  bool ok = false;
  // A missing socket, after switch-off or without IPv6 support, fails with a reason instead of a
  // throw.
  if (!socket) {
    reason = kind + ": nil";
  } else {
    TraceUDP(midi ? 8 : 2, address, packet, port);
    try {
      std::string why;
      ok = socket->Send(address, port, packet, why);
      // The error of an inactive socket is replaced by a plain "inactive" reason.
      if (!ok) reason = socket->Active() ? why : kind + ": inactive";
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  // Every failure is logged; with a peer, the log goes through that peer's diagnostics.
  if (!ok) {
    const std::string what = midi ? "midi-port" : "ctrl-port";
    if (peer)
      peer->DiagOutput(DIAG_ERROR, " Could not send on " + what + " (" + reason + ")");
    else
      DiagOutput(DIAG_ERROR, " Could not send on " + what + " to " + address + ":" +
                                 std::to_string(port) + " (" + reason + ")");
  }
  return ok;
}

bool TOrvanetSession::SendCtrl(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                               uint16_t port) {
  return Send(false, peer, address, packet, port);
}

bool TOrvanetSession::SendMIDI(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                               uint16_t port) {
  return Send(true, peer, address, packet, port);
}

// A peer counts as reached once a send is attempted, whatever its outcome. Drain uses the count
// only to decide whether to charge the bitrate.
size_t TOrvanetSession::SendToPeers(const tBytes& packet) {
  std::string reason;
  size_t reached = 0;
  for (auto& p : fPeers.Snapshot()) {
    if (!p->GetPortsActive()) continue;
    tUdpServer* socket = p->fPeerIpVersion == tIpVersion::IPv6 ? fMidiUDPv6.get() : fMidiUDP.get();
    if (!socket) continue;
    socket->Send(p->PeerIP(), p->fMidiPort, packet, reason); // errors are not reported
    ++reached;
  }
  return reached;
}

void TOrvanetSession::TraceUDP(int kind, const std::string& address, tByteView packet,
                               uint16_t port) {
  // Returns before any formatting unless verbose logging is on, since every packet would be dumped
  // in hex.
  if (!DiagActivated(DIAG_VERBOSE)) return;
  // One bit per direction and port: 1 and 2 are control receive and send, 4 and 8 are MIDI receive
  // and send.
  const char* tag = kind == 1   ? " RX-CTRL"
                    : kind == 2 ? " TX-CTRL"
                    : kind == 4 ? " RX-MIDI"
                    : kind == 8 ? " TX-MIDI"
                                : " ???????";
  std::string line =
      std::string(tag) + ":" + LocalName() + ":" + address + ":" + std::to_string(port) + ":";
  // Packets of 4 bytes or fewer get no label, only their bytes.
  if (packet.size() > 4) {
    if (ReadInt16BE(packet, 0) == SESSION_SIGNATURE) {
      const uint16_t cmd = PacketCommand(packet);
      const char* label = cmd == CMD_IN   ? "Invite"
                          : cmd == CMD_NO ? "Rejected"
                          : cmd == CMD_OK ? "Accepted"
                          : cmd == CMD_BY ? "Shutdown"
                                          : nullptr;
      if (label) {
        line += label;
        // The name is read from byte 16 on; shorter packets get no name.
        line += packet.size() > 16 ? "(" + CleanNetworkName(ReadCString(packet, 16)) + "):" : ":";
      } else if (cmd == CMD_CK) {
        line += "Synchronize:";
      } else if (cmd == CMD_RS) {
        line += "Receiver Feedback:";
      } else {
        line += "unknown(" + HexUpper(cmd, 4) + "):";
      }
    } else {
      line += "RTP-Data:";
    }
  }
  line += " ";
  for (uint8_t b : packet) line += HexUpper(b, 2) + " ";
  DiagOutput(DIAG_VERBOSE, line);
}

// Receiving --------------------------------------------------------------------

void TOrvanetSession::CtrlReceived(tByteView d, const std::string& address, uint16_t port) {
  // Datagrams that arrive while the session is off are dropped.
  if (!fEnabled) return;
  TraceUDP(1, address, d, port);
  fActions.clear(); // left by a decision that threw
  fProtocol.CtrlDatagram(d, address, port, GetTicks(), fActions);
  ApplyActions();
}

void TOrvanetSession::MidiReceived(tByteView d, const std::string& address, uint16_t port,
                                   bool ipv6) {
  if (!fEnabled) return;
  TraceUDP(4, address, d, port);
  // An IN or OK on a MIDI socket raises that socket's buffers to 128 KiB before the connection
  // carries data.
  if (d.size() >= 4 && ReadInt16BE(d, 0) == SESSION_SIGNATURE &&
      (PacketCommand(d) == CMD_IN || PacketCommand(d) == CMD_OK))
    if (tUdpServer* socket = ipv6 ? fMidiUDPv6.get() : fMidiUDP.get())
      socket->RaiseBufferSizes(131072);
  fActions.clear(); // left by a decision that threw
  fProtocol.MidiDatagram(d, address, port, GetTicks(), fActions);
  ApplyActions();
}

void TOrvanetSession::ApplyActions() {
  // Taken out first: applying them may lead to another decision.
  tSessionActions actions = std::move(fActions);
  ApplySessionActions(actions, *this);
  actions.clear();
  // The emptied vector is handed back only when no nested decision has filled fActions meanwhile,
  // so its capacity is reused without losing those actions.
  if (fActions.empty()) fActions = std::move(actions);
}

void TOrvanetSession::DecodeCommandSection(TOrvanetPeer& peer, tByteView packet,
                                           int64_t packetTime) {
  // The peer's SysEx limit follows the current setting, in KiB, on every packet.
  peer.fIntake.SetSysexLimit(static_cast<size_t>(std::max(0, fSessionController.VMSysexSize())) *
                             1024);
  const int64_t now = GetTicks();
  // What is due goes out at once on this thread; only later commands wait
  // for the scheduler's timer on the loop.
  orvanet::DecodeCommandSection(peer, packet, packetTime, now, MaxFutureTime(),
                                [this, now](const tBytes& command, int64_t time) {
                                  // The list lock guards fScheduledEvents, which UpdateEventSource
                                  // may remove at the same time.
                                  std::lock_guard lock(fPeers.Critical());
                                  if (fScheduledEvents)
                                    fScheduledEvents->AddEventDeliverDue(command, time, now);
                                });
}

// Data paths --------------------------------------------------------------------

void TOrvanetSession::VirtualPortCallback(const uint8_t* data, size_t length) {
  // A call with no data starts a switch-off of this session on a thread of its own, holding a
  // shared reference, and warns the user. Data is passed on directly.
  try {
    if (length > 0) {
      VirtualPortData(data, length);
      return;
    }
    StartVMShutdownThread(shared_from_this());
    const std::string name = LocalName();
    ControllerWarning(
        IsGerman() ? "Port '" + name + "' reagiert nicht mehr!"
                   : "Port '" + name + "' does not respond!",
        Lang("Wurde der Portavix-Treiber deaktiviert?", "Was the Portavix-driver disabled?"));
  } catch (...) {
    // No exception goes back into the port driver's callback.
    ReportCaughtException("TOrvanetSession::VirtualPortCallback");
  }
}

void TOrvanetSession::VirtualPortData(const uint8_t* data, size_t length) {
  std::lock_guard lock(fMergerLock);
  // Data is dropped while the session is off or has no merger.
  if (fEnabled && fVirtualInput) fVirtualInput->AddData(data, length);
}

// Under fSendLock, accepted data posts a drain unless one is pending. Refused data is counted as
// lost and reported only as often as the queue's loss report allows. The log is written after the
// lock is released.
void TOrvanetSession::MergerData(bool error, const tByteArray& MidiData, uint8_t RunningState) {
  uint64_t lost = 0;
  {
    std::lock_guard lock(fSendLock);
    if (!fSending) return;
    if (fSender.MergerData(error, MidiData, RunningState)) {
      if (!fDrainPending) PostDrain();
      return;
    }
    ++fLostCommands;
    if (!fSender.Queue().TakeLossReport(NowMicros(), lost)) return;
  }
  DiagOutput(DIAG_ERROR,
             " Lost " + std::to_string(lost) + " commands: more MIDI than the bitrate lets out");
}

// A fresh run flag at each start, so drains and timers posted before an earlier stop, which hold
// the old flag, do nothing.
void TOrvanetSession::StartSending() {
  std::lock_guard lock(fSendLock);
  if (fSending) return;
  fSending = true;
  fDrainPending = false;
  fDrainTimer = 0;
  fSendRun = std::make_shared<std::atomic<bool>>(true);
}

void TOrvanetSession::StopSending() {
  TEventLoop::TimerId timer;
  std::shared_ptr<std::atomic<bool>> run;
  {
    std::lock_guard lock(fSendLock);
    fSending = false;
    // MIDI still queued for sending is discarded.
    fSender.Queue().Clear();
    timer = std::exchange(fDrainTimer, 0);
    run = std::move(fSendRun);
  }
  // Already stopped: there is no run flag to clear and no timer to cancel.
  if (!run) return;
  // On the loop, so that no drain is running or starts once this returns (a
  // drain may be what switches the session off: Call runs in place then).
  auto& loop = fSessionController.Loop();
  loop.Call([&] {
    *run = false;
    loop.CancelTimer(timer);
  });
}

// Called with fSendLock held. The posted drain checks the run flag captured now, so a stop before
// it runs cancels it.
void TOrvanetSession::PostDrain() {
  fDrainPending = true;
  fSessionController.Loop().Post([this, run = fSendRun] {
    if (*run) Drain();
  });
}

// Each pass asks the queue how long to wait at the current bitrate. A negative wait means empty
// and ends the drain. A positive wait arms a timer and returns with fDrainPending still set. Zero
// takes the next packet, sends it without the lock and charges its size. A wait of 3500 µs fires
// 3.5 ms later and logs "3 msecs".
void TOrvanetSession::Drain() {
  auto& loop = fSessionController.Loop();
  tSendQueue& queue = fSender.Queue();
  std::unique_lock lock(fSendLock);
  // A drain posted while a timer was armed (a new bitrate) takes its place.
  loop.CancelTimer(std::exchange(fDrainTimer, 0));
  while (fSending) {
    const uint32_t bitrate = fSender.fVMCurrentBitrate;
    const int64_t wait = queue.Wait(NowMicros(), bitrate);
    if (wait < 0) break;
    if (wait > 0) {
      fDrainTimer =
          loop.AddTimer(loop.Now() + std::chrono::microseconds(wait), [this, run = fSendRun] {
            if (*run) Drain();
          });
      const size_t queued = queue.Bytes();
      lock.unlock();
      if (DiagActivated(DIAG_BLABBER))
        DiagOutput(DIAG_BLABBER, " Pacing: " + std::to_string(wait / 1000) + " msecs, " +
                                     std::to_string(queued) + " bytes queued");
      return;
    }
    const tBytes list = queue.Take();
    // Unlocked while sending, so MergerData can keep queueing.
    lock.unlock();
    size_t reached = 0;
    try {
      reached = fSender.SendMidiPacket(list);
    } catch (...) {
      ReportCaughtException("TOrvanetSession::Drain");
    }
    lock.lock();
    // Nothing went out (no peer connected): nothing to pace.
    if (reached > 0) queue.Charge(list.size(), NowMicros(), bitrate);
  }
  fDrainPending = false;
}

// Each device is copied out under its own lock and used outside it, so a concurrent switch or
// switch-off cannot free it in the middle of a send.
void TOrvanetSession::ScheduledEventOut(bool error, const tByteArray& MidiData,
                                        uint8_t /*RunningState*/) {
  // Also while the session is being switched off: what was received is played
  // for as long as the ports are open.
  if (error || MidiData.empty()) return;
  std::shared_ptr<tMIDIPortOut> output;
  {
    std::lock_guard lock(fOutputLock);
    output = fPhysicalOutput;
  }
  if (output) output->Send(MidiData);
  std::shared_ptr<IVirtualPortDriver::IPort> port;
  {
    std::lock_guard lock(fVMPortLock);
    port = fVMPort;
  }
  if (!port) return;
  uint32_t code = 0;
  if (!port->SendData(MidiData.data(), MidiData.size(), code)) {
    ++fLostCommands;
    DiagOutput(DIAG_WARNING, code == 122 ? " Lost command due to full Portavix-fifo!"
                                         : " Lost command due to :" + std::to_string(code));
  }
}

// Computed from the current peers and the standard rate; skipped while the session is off.
void TOrvanetSession::RecalcBitrate() {
  if (!fEnabled) return;
  fSender.fVMCurrentBitrate =
      SessionBitrate(fPeers.Snapshot(), fSessionController.VMStandardBitrate());
  // A pause taken at the old rate ends early.
  std::lock_guard lock(fSendLock);
  if (fSending && fDrainTimer != 0) PostDrain();
}

// Exceptions are reported and swallowed, so the loop keeps running and the timer is re-armed.
void TOrvanetSession::OnTimer() {
  try {
    DiagOutput(DIAG_BLABBER,
               " OnTimer() " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count()));
    if (fEnabled) {
      fActions.clear(); // left by a decision that threw
      fProtocol.OnTimer(GetTicks(), fActions);
      ApplyActions();
      UpdateEventSource(); // retires a drained queue of departed peers
    }
  } catch (...) {
    ReportCaughtException("TOrvanetSession::OnTimer");
  }
}

// Context -------------------------------------------------------------------------

uint8_t TOrvanetSession::PayloadType() const {
  // Controller settings are read at each call, so a change applies to the next packet.
  return fSessionController.PayloadType;
}
int16_t TOrvanetSession::RTPDiscardMax() const {
  return fSessionController.RTPDiscardMax;
}
int64_t TOrvanetSession::MaxFutureTime() const {
  return fSessionController.MaxFutureTime;
}
bool TOrvanetSession::RemovePeerOnRemoteDisconnect() const {
  return fSessionController.RemovePeerOnRemoteDisconnect;
}
uint32_t TOrvanetSession::ResolveTimeout() const {
  return fSessionController.ResolveTimeout;
}
int64_t TOrvanetSession::GetTicks() {
  return fSessionController.GetTicks();
}
// Call runs the step on the loop and returns after it.
void TOrvanetSession::RunOnLoop(const std::function<void()>& step) {
  fSessionController.Loop().Call(step);
}

// A failure while logging goes to the debug output instead of propagating.
void TOrvanetSession::DiagOutput(DiagLevel severity, const std::string& diag) {
  try {
    const std::string name = LocalName();
    fSessionController.DiagOutput(severity, (name.empty() ? "unknown Session" : name) + ":" + diag);
  } catch (const std::exception& e) {
    DebugOutput("Orvanet::TOrvanetSession::DiagOutput(" + diag +
                ") exception occured: " + e.what());
  }
}

bool TOrvanetSession::DiagActivated(DiagLevel severity) const {
  return fSessionController.DiagActivated(severity);
}

void TOrvanetSession::ControllerWarning(const std::string& caption, const std::string& text) {
  fSessionController.Warning(caption, text);
}

std::string TOrvanetSession::PeerCheck(const std::string& name, const std::string& address,
                                       uint16_t port) {
  return fSessionController.PeerCheck(name, address, port);
}

// The event is passed on as its integer value together with the session name.
void TOrvanetSession::NotifyPeer(tPeerEvent event, const TOrvanetPeer& peer) {
  fSessionController.FirePeerEvent(static_cast<int>(event), LocalName(), peer);
}

// The thread holds a shared reference, so the session outlives its switch-off even if every other
// owner lets go.
void StartVMShutdownThread(std::shared_ptr<TOrvanetSession> session) {
  TOrvanetSessionController& controller = session->Controller();
  controller.StartShutdownThread([session = std::move(session)] {
    pthread_setname_np(pthread_self(), "OrvVMShutdown");
    try {
      session->SetEnabled(false);
    } catch (...) {
      ReportCaughtException("tVMShutdownThread");
    }
  });
}

} // namespace orvanet
