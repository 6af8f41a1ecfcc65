// orvanetctl against a stand-in service made of the control layer's pipe
// server: it sends a snapshot on connect, records the calls it gets and
// answers some of them with a UserMessage, as the service does.
#include "service/ctl/OrvanetCtl.h"

#include "control/ControlCalls.h"
#include "platform/MessageLoop.h"
#include "service/ctl/CtlCommand.h"
#include "service/ctl/NotificationPrinter.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

// Pipe names combine the process id with a per-process counter, so parallel test processes and
// successive services in one process never share a name.
std::string UniquePipe() {
  static int counter = 0;
  return "ovctl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Numbers print plain and strings in single quotes, so recorded calls read as "SessionAdd 'Live'"
// and an empty string shows as ''.
std::string Text(uint16_t v) {
  return std::to_string(v);
}
std::string Text(uint32_t v) {
  return std::to_string(v);
}
std::string Text(const std::string& v) {
  return "'" + v + "'";
}

// Runs a message loop on its own thread and does every server operation there through Sync. The
// recorded calls and the barrier count are shared with the test thread under fLock.
class TFakeService {
public:
  // `sendsStatus`: results end with the call's status, as the service's do
  // now; without it the stand-in answers as a service before the status.
  explicit TFakeService(const std::string& pipe, bool sendsStatus = false)
      : fSendsStatus(sendsStatus), fThread([this] { fLoop.Run(); }) {
    // The server is made and configured on the loop thread, and the constructor returns only once
    // it is active, so a client started next finds the pipe.
    Sync([&] {
      fServer = std::make_unique<TPipeServer>(&fLoop);
      fServer->SetPipeName(pipe);
      fServer->SetDiagOutput([](DiagLevel, const std::string&) {});
      // Every client gets the snapshot as soon as it connects.
      fServer->SetOnPipeConnect([this](tPipeHandle pipe) { Snapshot(pipe); });
      fServer->SetOnPipeCall([this](tPipeHandle pipe, uint32_t id, tPipeStream& params,
                                    tPipeStream& res, TCall&) { OnCall(pipe, id, params, res); });
      fServer->SetActive(true);
    });
  }
  // Stop runs before Quit because Sync waits for its task to run on the loop. Once the loop has
  // quit, the posted reset would never run and the wait would not end.
  ~TFakeService() {
    Stop();
    fLoop.Quit();
    fThread.join();
  }
  // Destroying the server ends the connections of clients still attached, which the watch test
  // relies on.
  void Stop() {
    Sync([&] { fServer.reset(); });
  }
  void Broadcast(const ctl::SessionRemoved& m) {
    Sync([&] { NotifyAll(*fServer, m); });
  }
  // Returns a copy under the lock, as OnCall appends on the loop thread.
  std::vector<std::string> Calls() {
    std::lock_guard g(fLock);
    return fCalls;
  }
  // Waits until `count` clients have made the call that follows the snapshot.
  bool WaitForBarriers(int count) {
    std::unique_lock g(fLock);
    // Returns false if the count isn't reached within 20 seconds, so a hung client fails the test
    // instead of blocking it.
    return fChanged.wait_for(g, 20s, [&] { return fBarriers >= count; });
  }

private:
  // Blocks until the loop has run task. Capturing task and done by reference holds because Sync
  // doesn't return before the posted lambda has set the promise.
  void Sync(const std::function<void()>& task) {
    std::promise<void> done;
    fLoop.Post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Four notifications in a fixed order; the status test expects them printed in exactly this
  // order.
  void Snapshot(tPipeHandle pipe) {
    NotifyClient(*fServer, pipe, ctl::Language{2});
    NotifyClient(*fServer, pipe, ctl::MidiInPorts{{"USB In", "Synth \"A\""}});
    NotifyClient(*fServer, pipe, ctl::SessionInfo{"Studio", "Studio DNS", 5004, "", "", 1});
    NotifyClient(*fServer, pipe, ctl::NetworkInterfaces{{{2, "eth0"}}});
  }
  // Builds a text line from the decoded call: the message name, then each field through Text.
  // GetMDNSType is answered and counted as a barrier instead of being recorded, so Calls() lists
  // only the commands' own calls. Other ids get canned answers, and the status is appended only
  // when fSendsStatus is set.
  void OnCall(tPipeHandle pipe, uint32_t id, tPipeStream& params, tPipeStream& res) {
    std::string line;
    VisitCall(id, params, [&](const auto& m) {
      line = std::decay_t<decltype(m)>::MessageName;
      // A fold expression appends a space and each field's text, in field order.
      std::apply([&](const auto&... f) { ((line += " " + Text(f)), ...); }, m.Fields());
    });
    if (id == ctl::GetMDNSType::CommandId) {
      Encode(ctl::GetMDNSTypeResult{2}, res);
      std::lock_guard g(fLock);
      ++fBarriers;
      fChanged.notify_all();
      return;
    }
    {
      std::lock_guard g(fLock);
      fCalls.push_back(line);
    }
    int32_t status = 0;
    // The result carries the name the session got, which the command prints.
    if (id == ctl::SessionAdd::CommandId) Encode(ctl::SessionAddResult{"Studio (1)"}, res);
    // A port change always fails: a user message first, then this failing status.
    if (id == ctl::SessionPortSet::CommandId) {
      NotifyClient(*fServer, pipe,
                   ctl::UserMessage{"Port could not be changed!", "Session does not exist", 0});
      status = int32_t(0x80000003);
    }
    // Enabling "Warned" works, with a warning to every client on the way.
    if (line == "SessionEnable 'Warned' 1")
      NotifyClient(*fServer, pipe,
                   ctl::UserMessage{"Portavix-port not created!", "no driver library", 0});
    // Connecting an unknown id is not done, and no message says so.
    if (line == "SessionPeerConnect 'Live' '{UNKNOWN}'") status = int32_t(0x80000003);
    // Without the status the reply carries no status, and the client can judge the call only by
    // the messages it received.
    if (fSendsStatus) AppendCallStatus(id, res, status);
  }

  bool fSendsStatus;
  TMessageLoop fLoop;
  std::unique_ptr<TPipeServer> fServer;
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fCalls;
  // Guarded by fLock, like fCalls.
  int fBarriers = 0;
  // Declared last, so it is constructed after fLoop and the other members the loop uses.
  std::thread fThread;
};

// Output a test can wait on while another thread writes it.
class TWatchedOutput : public std::streambuf {
public:
  // Waits up to 20 seconds for needle to appear in the text written so far; each write wakes the
  // wait to check again.
  bool WaitFor(const std::string& needle) {
    std::unique_lock g(fLock);
    return fChanged.wait_for(g, 20s, [&] { return fText.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard g(fLock);
    return fText;
  }

protected:
  // Single characters are routed into xsputn, so every write takes the same locked append and
  // wakes waiters; returning c rather than eof reports success.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  // Appends under the lock and reports all n characters as written.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard g(fLock);
    fText.append(s, static_cast<size_t>(n));
    fChanged.notify_all();
    return n;
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::string fText;
};

struct CtlRun {
  // Stays -1 until OrvanetCtlMain returns.
  int code = -1;
  std::string out, err;
};

// Runs the command-line entry in-process with captured output streams, so tests check the exit
// code and the text directly; interrupted defaults to empty.
CtlRun RunCtl(const std::string& pipe, const std::vector<std::string>& args,
              std::function<bool()> interrupted = {}) {
  std::ostringstream out, err;
  tCtlOptions options;
  options.pipeName = pipe;
  options.connectWaitMs = 500;
  options.interrupted = std::move(interrupted);
  CtlRun r;
  r.code = OrvanetCtlMain(args, out, err, options);
  r.out = out.str();
  r.err = err.str();
  return r;
}

} // namespace

// One service serves every run. Each case must exit 0 and leave its call as the last line
// recorded. Words become values: on and off become 1 and 0, and a missing session name or device
// is sent as an empty string.
TEST(OrvanetCtl, EveryCommandBecomesItsCall) {
  std::string pipe = UniquePipe();
  TFakeService service(pipe);
  const struct {
    std::vector<std::string> args;
    const char* call;
  } cases[] = {
      {{"session", "add"}, "SessionAdd ''"},
      {{"session", "add", "Live"}, "SessionAdd 'Live'"},
      {{"session", "remove", "Live"}, "SessionRemove 'Live'"},
      {{"session", "enable", "Live", "on"}, "SessionEnable 'Live' 1"},
      {{"session", "enable", "Live", "off"}, "SessionEnable 'Live' 0"},
      {{"session", "rename", "Live", "Stage"}, "SessionNameSet 'Live' 'Stage'"},
      {{"session", "dnssd-name", "Live", "Live DNS"}, "SessionDNSSDNameSet 'Live' 'Live DNS'"},
      {{"session", "midi-in", "Live", "USB In"}, "SessionMIDIInSet 'Live' 'USB In'"},
      {{"session", "midi-out", "Live"}, "SessionMIDIOutSet 'Live' ''"},
      {{"peer", "set", "{ID}", "Synth", "10.0.0.9", "5004"},
       "ManualPeerSet '{ID}' 'Synth' '10.0.0.9' 5004"},
      {{"peer", "remove", "{ID}"}, "ManualPeerRemove '{ID}'"},
      {{"connect", "Live", "{ID}"}, "SessionPeerConnect 'Live' '{ID}'"},
      {{"disconnect", "Live", "{ID}"}, "SessionPeerDisconnect 'Live' '{ID}'"},
      {{"policy", "1"}, "NetworkPolicySet 1"},
      {{"set", "diag-level", "5"}, "DiagLevelSet 5"},
      {{"set", "diag-file", "/tmp/o.log"}, "DiagFileSet '/tmp/o.log'"},
      {{"set", "vm-mode", "2"}, "VMCreationModeSet 2"},
      {{"set", "bitrate", "62500"}, "VMBitrateSet 62500"},
      {{"set", "sysex-size", "128"}, "VMSysexSizeSet 128"},
      {{"set", "language", "1"}, "LanguageSet 1"},
      {{"set", "remove-on-disconnect", "1"}, "RemoveOnRemoteDisconnectSet 1"},
      {{"set", "resolve-external", "1", "http://x/", "\\d+", "300"},
       "ResolveExternalSet 1 'http://x/' '\\d+' 300"},
  };
  for (const auto& c : cases) {
    CtlRun r = RunCtl(pipe, c.args);
    EXPECT_EQ(r.code, 0) << c.call << ": " << r.err;
    ASSERT_FALSE(service.Calls().empty()) << c.call;
    EXPECT_EQ(service.Calls().back(), c.call);
  }
  // The result of SessionAdd is the name the session got.
  EXPECT_EQ(RunCtl(pipe, {"session", "add"}).out, "Studio (1)\n");
  // "new" makes a fresh id for a manual entry.
  RunCtl(pipe, {"peer", "set", "new", "Synth", "synth.local", "5004"});
  // "new" is replaced by a fresh id, so only the start of the line, up to its opening brace, is
  // checked.
  EXPECT_EQ(service.Calls().back().rfind("ManualPeerSet '{", 0), 0u) << service.Calls().back();
}

// A running service is present, so a refusal can't come from a missing service. Each case must
// exit 2, print the program-name prefix and the usage text, and reach no call. The cases cover a
// port above 65535, negative and zero ports, an empty host, policy 3 and diag level 7.
TEST(OrvanetCtl, BadCommandLinesAreRefusedWithoutCallingTheService) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"status", "--yaml"},
      {"session"},
      {"session", "enable", "Live", "maybe"},
      {"session", "port", "Live", "70000"},
      {"session", "port", "Live", "-1"},
      {"peer", "set", "{ID}", "Synth", "host", "0"},
      {"peer", "set", "{ID}", "Synth", "", "5004"},
      {"policy", "3"},
      {"set", "diag-level", "7"},
      {"set", "resolve-external", "1", "http://x/", "p"},
      {"set", "colour", "red"},
      {"connect", "Live"},
  };
  std::string pipe = UniquePipe();
  TFakeService service(pipe);
  for (const auto& args : bad) {
    CtlRun r = RunCtl(pipe, args);
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err.rfind("orvanetctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_TRUE(service.Calls().empty());
}

// Text mode prints each snapshot notification on one line, as its name followed by Field=value
// pairs, with strings quoted and inner quotes escaped. JSON mode prints one object per line with a
// "type" member.
TEST(OrvanetCtl, StatusPrintsTheSnapshotInTextAndJson) {
  std::string pipe = UniquePipe();
  TFakeService service(pipe);
  CtlRun text = RunCtl(pipe, {"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Language Value=2\n"
                      "MidiInPorts Ports=[\"USB In\",\"Synth \\\"A\\\"\"]\n"
                      "SessionInfo Session=\"Studio\" DNSSDName=\"Studio DNS\" Port=5004 "
                      "MidiIn=\"\" MidiOut=\"\" Enabled=1\n"
                      "NetworkInterfaces Interfaces=[{\"Index\":2,\"Description\":\"eth0\"}]\n");
  CtlRun json = RunCtl(pipe, {"status", "--json"});
  EXPECT_EQ(json.code, 0);
  std::istringstream lines(json.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, "{\"type\":\"Language\",\"Value\":2}");
  EXPECT_EQ(second, "{\"type\":\"MidiInPorts\",\"Ports\":[\"USB In\",\"Synth \\\"A\\\"\"]}");
  EXPECT_TRUE(service.Calls().empty()) << "status changes nothing";
}

// The service answers the port change with a user message, which goes to standard error as "title:
// text". The exit code is 1 and nothing reaches standard output.
TEST(OrvanetCtl, UserMessageAnsweringACallFailsTheCommand) {
  std::string pipe = UniquePipe();
  TFakeService service(pipe);
  CtlRun r = RunCtl(pipe, {"session", "port", "Gone", "5010"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Port could not be changed!: Session does not exist\n");
  EXPECT_EQ(r.out, "");
}

// The call's status decides the exit status; from a service without the
// status, a user message is the only sign of failure.
TEST(OrvanetCtl, ExitStatusFollowsTheCallsStatusOrElseItsMessages) {
  // withStatus is the exit code against the service that appends statuses, and withoutStatus the
  // one against the service that doesn't. Enabling Warned succeeds with status 0, so there its
  // message is only a warning, while without the status the message alone fails it. The unknown id
  // fails only where the status shows it, since no message is sent.
  const struct {
    std::vector<std::string> args;
    int withStatus, withoutStatus;
    const char* err; // what standard error starts with, with the status
  } cases[] = {
      {{"session", "enable", "Warned", "on"},
       0,
       1,
       "orvanetctl: warning: Portavix-port not created!: no driver library\n"},
      {{"session", "port", "Gone", "5010"},
       1,
       1,
       "Port could not be changed!: Session does not exist\n"},
      {{"connect", "Live", "{UNKNOWN}"},
       1,
       0,
       "orvanetctl: \"connect Live {UNKNOWN}\" was not done: Error: The identity specified does "
       "not exist\n"},
      {{"connect", "Live", "{KNOWN}"}, 0, 0, ""},
      {{"session", "add"}, 0, 0, ""},
  };
  std::string newPipe = UniquePipe(), oldPipe = UniquePipe();
  // Two services on separate pipes, one sending statuses and one not.
  TFakeService current(newPipe, true), before(oldPipe, false);
  for (const auto& c : cases) {
    CtlRun r = RunCtl(newPipe, c.args);
    EXPECT_EQ(r.code, c.withStatus) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(RunCtl(oldPipe, c.args).code, c.withoutStatus) << c.args[0] << " " << c.args[1];
  }
  // The SessionAdd result is read the same whether or not a status follows it.
  EXPECT_EQ(RunCtl(newPipe, {"session", "add"}).out, "Studio (1)\n");
  EXPECT_EQ(RunCtl(oldPipe, {"session", "add"}).out, "Studio (1)\n");
}

// Help needs no service: with default options it prints exactly kCtlUsage, exits 0 and leaves
// standard error empty.
TEST(OrvanetCtl, HelpListsEveryCommand) {
  std::ostringstream out, err;
  EXPECT_EQ(OrvanetCtlMain({"--help"}, out, err, {}), 0);
  EXPECT_EQ(out.str(), kCtlUsage);
  EXPECT_EQ(err.str(), "");
}

TEST(OrvanetCtl, AbsentServiceIsReported) {
  // Nothing listens on a fresh pipe name, so the command exits 1.
  CtlRun r = RunCtl(UniquePipe(), {"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("service is not running"), std::string::npos) << r.err;
}

// watch runs on its own thread until interrupted returns true, which ends it with 0. The broadcast
// waits for the last snapshot line and for one barrier, so it goes out only after the client's
// post-snapshot call.
TEST(OrvanetCtl, WatchPrintsNotificationsUntilInterruptedOrDisconnected) {
  std::string pipe = UniquePipe();
  TFakeService service(pipe);
  TWatchedOutput out;
  std::ostream outStream(&out);
  std::ostringstream err;
  std::atomic<bool> stop{false};
  tCtlOptions options;
  options.pipeName = pipe;
  options.interrupted = [&] { return stop.load(); };
  int code = -1;
  std::thread watcher([&] { code = OrvanetCtlMain({"watch"}, outStream, err, options); });
  // && skips the broadcast if the snapshot wait fails, and the check below then reports the output
  // seen so far.
  bool snapshot = out.WaitFor("NetworkInterfaces") && service.WaitForBarriers(1);
  if (snapshot) service.Broadcast(ctl::SessionRemoved{"Old"});
  EXPECT_TRUE(snapshot && out.WaitFor("SessionRemoved Session=\"Old\"\n")) << out.Text();
  stop = true;
  watcher.join();
  EXPECT_EQ(code, 0) << err.str();

  // The service going away ends the watch with a failure.
  stop = false;
  std::thread second([&] { code = OrvanetCtlMain({"watch"}, outStream, err, options); });
  // Barriers add up over the service's life, so a count of 2 means the second watch has made its
  // call before the service stops.
  service.WaitForBarriers(2);
  service.Stop();
  second.join();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.str().find("ended the connection"), std::string::npos) << err.str();
}

// For each notification type in ctl::tNotifications, the number of field names must equal the
// number of fields its Fields() returns. Null pointers carry the types into the template lambdas,
// so no notification objects are built beyond the unevaluated M() inside decltype.
TEST(OrvanetCtl, EveryNotificationHasItsFieldNames) {
  auto one = []<typename M>(M*) {
    EXPECT_EQ(NotificationFieldNames(M::CommandId).size(),
              std::tuple_size_v<decltype(M().Fields())>)
        << M::MessageName;
  };
  auto check = [&]<typename... M>(std::tuple<M...>*) { (one(static_cast<M*>(nullptr)), ...); };
  check(static_cast<ctl::tNotifications*>(nullptr));
}
