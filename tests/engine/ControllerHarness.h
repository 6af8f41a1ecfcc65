/*
 * Builds a TOrvanetSessionController on NullEngineServices plus a FakeDriver, and turns each
 * controller callback into a text line in an EventLog. EventLog is a mutex-guarded list of lines
 * with a condition variable, so a test thread can block until a line containing some text arrives
 * from the controller's own threads. Diagnostic output goes to a second log, so tests can check
 * either stream. TestBasePort gives each run a random block of ports, so runs that overlap in time
 * rarely pick the same ports.
 */
#pragma once
// A session controller wired to fakes, with its events written to a log that
// tests can wait on.

#include "FakeServices.h"
#include "engine/OrvanetSession.h"
#include "engine/OrvanetSessionController.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace orvanet::test {

class EventLog {
public:
  // Every append wakes all waiters, so each pending WaitFor or WaitCount re-checks its predicate
  // against the new line.
  void Add(std::string line) {
    std::lock_guard lock(fLock);
    fLines.push_back(std::move(line));
    fChanged.notify_all();
  }
  // Matching is by substring, not whole line, and lines already in the log count, so a wait that
  // starts after the event still succeeds at once; false only on timeout.
  bool WaitFor(const std::string& part, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, timeout, [&] { return CountLocked(part) > 0; });
  }
  // True once at least n lines contain part; a line counts once even if part occurs in it twice.
  bool WaitCount(const std::string& part, size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, timeout, [&] { return CountLocked(part) >= n; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(fLock);
    return CountLocked(part);
  }
  // Returns a copy, so the caller can walk the lines without holding the lock while the controller
  // keeps adding.
  std::vector<std::string> Lines() {
    std::lock_guard lock(fLock);
    return fLines;
  }

private:
  // Caller must hold fLock; both WaitFor predicates and Count go through here.
  size_t CountLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : fLines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fLines;
};

// A port range of its own for every test run, away from the usual 5004.
inline uint16_t TestBasePort() {
  static std::mt19937 random{std::random_device{}()};
  // One of 201 bases from 20000 to 60000 in steps of 200, e.g. a draw of 3 gives 20600; tests then
  // use small offsets inside that 200-port block.
  return static_cast<uint16_t>(20000 + 200 * std::uniform_int_distribution<int>(0, 200)(random));
}

struct ControllerHarness {
  // Handed to the controller as its virtual ports unless the constructor is given others, so tests
  // can script refusals and read played MIDI through it.
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  EventLog events;
  EventLog diags;
  // Declared after both logs, so it is destroyed first and no controller callback can write into a
  // log that is already gone.
  std::unique_ptr<TOrvanetSessionController> controller;

  explicit ControllerHarness(DiagLevel level = DIAG_INFO, IFirewall* firewall = nullptr,
                             std::string hostName = "STUDIO",
                             std::shared_ptr<IVirtualPortDriver> virtualPorts = {},
                             std::shared_ptr<IDnsSd> dnssd = {}) {
    tControllerOptions options;
    options.services = NullEngineServices();
    // Only a given DNS-SD replaces the one from NullEngineServices; every other service keeps its
    // null form.
    if (dnssd) options.services.dnssd = std::move(dnssd);
    options.services.virtualPorts =
        virtualPorts ? virtualPorts : std::shared_ptr<IVirtualPortDriver>(driver);
    options.firewall = firewall;
    options.hostName = std::move(hostName);
    options.executablePath = "/usr/sbin/orvanetsvc";
    options.raisePriority = false;
    // Captures this, as do the callbacks below, so the harness must stay where it was built.
    options.debugOutput = [this](std::string_view line) { diags.Add(std::string(line)); };
    controller = std::make_unique<TOrvanetSessionController>(1, "T", level, "", options);
    auto& c = *controller;
    // Every peer gets the id "{name}", e.g. a peer named Box becomes "{Box}", so tests can predict
    // ids in event lines.
    c.OnSessionPeerCheck = [](auto&, const std::string& name, const std::string&, uint16_t) {
      return "{" + name + "}";
    };
    c.OnSessionPeerAdded = [this](auto&, const std::string& s, const std::string& peer,
                                  const std::string& remote, const std::string& address,
                                  const std::string& id, uint16_t port) {
      events.Add("added " + s + " " + peer + "/" + remote + " " + address + ":" +
                 std::to_string(port) + " " + id);
    };
    c.OnSessionPeerRemoved = [this](auto&, const std::string& s, const std::string& id) {
      events.Add("removed " + s + " " + id);
    };
    c.OnSessionPeerActivated = [this](auto&, const std::string& s, const std::string& id,
                                      const std::string& name) {
      events.Add("activated " + s + " " + id + " " + name);
    };
    c.OnSessionPeerInactivated = [this](auto&, const std::string& s, const std::string& id) {
      events.Add("inactivated " + s + " " + id);
    };
    c.OnSessionPeerLatency = [this](auto&, const std::string& s, const std::string& id,
                                    int64_t latency) {
      events.Add("latency " + s + " " + id + " " + std::to_string(latency));
    };
    c.OnSessionEnabled = [this](auto&, const std::string& s, bool on) {
      // Yields e.g. "enabled A 1", the line SwitchingSessionsOnAndOff waits for.
      events.Add("enabled " + s + " " + (on ? "1" : "0"));
    };
    c.OnSessionPortChanged = [this](auto&, const std::string& s, uint16_t port) {
      events.Add("port " + s + " " + std::to_string(port));
    };
    // The flags argument is dropped; caption and text are joined by " | " so a test can match on
    // either.
    c.OnControllerWarning = [this](auto&, const std::string& caption, const std::string& text,
                                   uint32_t) { events.Add("warning " + caption + " | " + text); };
  }
};

} // namespace orvanet::test
