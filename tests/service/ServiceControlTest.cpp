// The service object behind its control socket, driven by orvanetctl: the
// snapshot, each command's store write and notification, failures with their
// captions, the peer policies, and persistence across a stop and start.
#include "TempDir.h"
#include "control/ControlCalls.h"
#include "discovery/LocalLink.h"
#include "engine/OrvanetSession.h"
#include "engine/SessionPacket.h"
#include "service/ConfigStore.h"
#include "service/OrvanetSvcClass.h"
#include "service/ctl/NotificationPrinter.h"
#include "service/ctl/OrvanetCtl.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;

namespace {

// Root key path of the service's settings, under which the tests read the values the service
// wrote.
const tKeyPath kBase = OrvanetKeyPath("Kervalis", "Orvanet");

// Gives an empty string when the file cannot be opened.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service object on a service thread of its own, with its store in a
// temporary state directory.
class TServiceHost {
public:
  // The pipe name joins the process id with a per-process counter, so hosts in one process, or in
  // parallel test processes, each get their own control socket. The loop thread must run before
  // Start, because Start posts to the loop and waits for it.
  explicit TServiceHost(const std::string& stateDir,
                        tEngineServices services = NullEngineServices())
      : fStateDir(stateDir), fServices(std::move(services)) {
    static int counter = 0;
    fPipe = "ovsc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fThread = std::thread([this] { fLoop.Run(); });
    Start();
  }
  // Stop runs first, while the loop still turns, so the service is destroyed on its own thread.
  // Only then is the loop quit and joined.
  ~TServiceHost() {
    Stop();
    fLoop.Quit();
    fThread.join();
  }
  // Creates and enables the service on the loop thread. After a Stop it can be called again on the
  // same state directory, which is how the tests check persistence.
  void Start() {
    Sync([&] {
      TOrvanetSvcClass::tEnvironment env;
      env.stateDir = fStateDir;
      env.executable = ORVANETSVC_PATH;
      env.loop = &fLoop;
      env.pipeName = fPipe;
      env.bugReportFile = fStateDir + "/Orvanet_bugreport.txt";
      // Fixed device lists: one input, "USB In", and one output, "USB Out".
      env.midiDevices = {[] { return tNameList{"USB In"}; }, [] { return tNameList{"USB Out"}; }};
      env.deviceMonitor = {TDeviceChangeMonitor::Mode::Directory, fStateDir + "/snd"};
      env.controllerOptions.raisePriority = false;
      env.controllerOptions.services = fServices;
      env.controllerOptions.hostName = "STUDIO";
      // Called by the service, while Lines() reads from the test thread, so both take fLinesLock.
      env.debugOutput = [this](const std::string& line) {
        std::lock_guard g(fLinesLock);
        fLines.push_back(line);
      };
      fSvc = std::make_unique<TOrvanetSvcClass>(std::move(env));
      fSvc->SetEnabled(true);
    });
  }
  void Stop() {
    // Destroys the service on the loop thread. Its store file stays in the state directory.
    Sync([&] { fSvc.reset(); });
  }
  // Wraps the task in a packaged_task, posts it to the loop and blocks on its future, so the
  // value, or an exception, comes back to the calling thread. The posted lambda captures job by
  // reference, which holds only because result.get() waits until job has run. Calling Sync from
  // the loop thread itself would block the loop on its own work.
  template <typename F> std::invoke_result_t<F> Sync(F task) {
    std::packaged_task<decltype(task())()> job(std::move(task));
    auto result = job.get_future();
    fLoop.Post([&] { job(); });
    return result.get();
  }
  // Valid only between Start and Stop; use it inside Sync.
  TOrvanetSvcClass& Svc() { return *fSvc; }
  // What the service wrote to standard error.
  std::vector<std::string> Lines() {
    std::lock_guard g(fLinesLock);
    return fLines;
  }
  const std::string& Pipe() const { return fPipe; }

  struct Run {
    int code;
    std::string out, err;
  };
  // Runs orvanetctl's main in this process, aimed at this host's pipe, and captures its exit code
  // and both streams.
  Run Ctl(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    tCtlOptions options;
    options.pipeName = fPipe;
    int code = OrvanetCtlMain(args, out, err, options);
    return {code, out.str(), err.str()};
  }
  // The type of every notification `status` prints, in order.
  std::vector<std::string> SnapshotTypes() {
    std::istringstream lines(Ctl({"status"}).out);
    std::vector<std::string> types;
    for (std::string line; std::getline(lines, line);)
      types.push_back(line.substr(0, line.find(' ')));
    return types;
  }
  // Opens a separate store on the same file, so the tests see what the service has written to
  // disk.
  TFileConfigStore Store() { return TFileConfigStore(fStateDir + "/orvanet.conf", {}); }

private:
  std::string fStateDir;
  tEngineServices fServices;
  std::mutex fLinesLock;
  std::vector<std::string> fLines;
  std::string fPipe;
  // Declared before fSvc and fThread, so it is destroyed after both.
  TMessageLoop fLoop;
  std::unique_ptr<TOrvanetSvcClass> fSvc;
  std::thread fThread;
};

std::vector<std::string> Without(std::vector<std::string> types, const std::string& drop) {
  // Removes every occurrence of drop, not only the first.
  types.erase(std::remove(types.begin(), types.end(), drop), types.end());
  return types;
}

} // namespace

TEST(ServiceControl, SnapshotOfAnEmptyServiceCarriesEverySettingInOrder) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  // AddressAdded lines are left out of this fixed list; where the first one falls is checked
  // below.
  EXPECT_EQ(
      Without(host.SnapshotTypes(), "AddressAdded"),
      (std::vector<std::string>{"Language", "MidiInPorts", "MidiOutPorts", "NetworkPolicy",
                                "ResolveExternal", "DiagLevel", "VMCreationMode", "VMBitrate",
                                "VMSysexSize", "VMVersion", "DNSSDVersion", "VMDLLPath", "DiagFile",
                                "RemoveOnRemoteDisconnect", "NetworkInterfaces"}));
  auto types = host.SnapshotTypes();
  // Index 3 comes right after Language, MidiInPorts and MidiOutPorts.
  EXPECT_EQ(types.at(3), "AddressAdded") << "the host name follows the port lists";
}

TEST(ServiceControl, CommandsWriteTheStoreAndPersistAcrossStopAndStart) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  auto add = host.Ctl({"session", "add", "Live"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Live\n");
  EXPECT_EQ(host.Ctl({"session", "dnssd-name", "Live", "Live Room"}).code, 0);
  EXPECT_EQ(host.Ctl({"peer", "set", "{11111111-2222-4333-8444-555555555555}", "Synth", "10.0.0.9",
                      "5004"})
                .code,
            0);
  EXPECT_EQ(host.Ctl({"set", "bitrate", "62500"}).code, 0);
  EXPECT_EQ(host.Ctl({"policy", "1"}).code, 0);
  // The rename comes last, so the store must move the DNS-SD name to the new key and drop the old
  // one.
  EXPECT_EQ(host.Ctl({"session", "rename", "Live", "Stage"}).code, 0);

  {
    TFileConfigStore store = host.Store();
    tKeyPath session = kBase;
    session.insert(session.end(), {"Sessions", "Stage"});
    EXPECT_EQ(store.ReadString(session, "DNSSDName"), "Live Room");
    EXPECT_FALSE(store.KeyExists({"Software", "Kervalis", "Orvanet", "Sessions", "Live"}));
    EXPECT_EQ(store.ReadDWord(kBase, "VMBitrate"), 62500u);
    // The policy is stored under the name NetworkConfig.
    EXPECT_EQ(store.ReadDWord(kBase, "NetworkConfig"), 1u);
  }

  // A full stop and start, so everything below is read back from the store.
  host.Stop();
  host.Start();
  std::string status = host.Ctl({"status"}).out;
  EXPECT_NE(status.find("SessionInfo Session=\"Stage\" DNSSDName=\"Live Room\""), std::string::npos)
      << status;
  EXPECT_NE(status.find("DirectoryEntryAdded Id=\"{11111111-2222-4333-8444-555555555555}\" "
                        "FriendlyName=\"Synth\" Host=\"10.0.0.9\" Port=5004 IsManual=1"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("NetworkPolicy Policy=1"), std::string::npos);
  EXPECT_NE(status.find("VMBitrate Bitrate=62500"), std::string::npos);
  // The directory order puts directory entries before the sessions.
  EXPECT_LT(status.find("DirectoryEntryAdded"), status.find("SessionInfo"));
}

TEST(ServiceControl, FailuresAnswerWithTheCaptionInTheMessageLanguage) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  // The captions show language 2 as English and language 1 as German. A failure exits with 1 and
  // begins standard error with the caption and ": ".
  ASSERT_EQ(host.Ctl({"set", "language", "2"}).code, 0);
  auto english = host.Ctl({"session", "port", "Nowhere", "5010"});
  EXPECT_EQ(english.code, 1);
  EXPECT_EQ(english.err.rfind("Port could not be changed!: ", 0), 0u) << english.err;
  ASSERT_EQ(host.Ctl({"set", "language", "1"}).code, 0);
  auto german = host.Ctl({"session", "remove", "Nowhere"});
  EXPECT_EQ(german.code, 1);
  EXPECT_EQ(german.err.rfind("Session konnte nicht entfernt werden!: ", 0), 0u) << german.err;
}

// A machine without the driver library: enabling a session works and warns.
// orvanetctl's exit status follows what the service did, not the warnings.
TEST(ServiceControl, ExitStatusTellsWhetherTheCallWasDone) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"set", "language", "2"}).code, 0);
  ASSERT_EQ(host.Ctl({"session", "add", "Studio"}).code, 0);
  // Spreads parallel runs over 20000 to 29980 in steps of 20. For example, pid 1234 gives 1234 %
  // 500 = 234, and so port 24680.
  std::string port = std::to_string(20000 + (::getpid() % 500) * 20);
  ASSERT_EQ(host.Ctl({"session", "port", "Studio", port}).code, 0);

  auto enabled = host.Ctl({"session", "enable", "Studio", "on"});
  EXPECT_EQ(enabled.code, 0) << enabled.err;
  // Exit code 0 together with a warning shows that warnings do not decide the exit status.
  EXPECT_EQ(enabled.err.rfind("orvanetctl: warning: Portavix-port not created!: ", 0), 0u)
      << enabled.err;
  EXPECT_TRUE(
      host.Sync([&] { return host.Svc().SessionController()->FindSession("Studio"); })->Enabled());
  // The warning reached standard error once, and the start-up line came first.
  auto lines = host.Lines();
  ASSERT_FALSE(lines.empty());
  // The start-up line was written before any session was added, hence "0 sessions".
  EXPECT_NE(lines[0].find(" started: state directory "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(", 0 sessions, 0 enabled"), std::string::npos) << lines[0];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("orvanetsvc: warning: Portavix-port not created!: ",
                                           0) == 0;
                          }),
            1);

  const std::string unknownId = "{00000000-0000-0000-0000-000000000001}";
  // Each refused call exits with 1. Its standard error starts either with the service's caption or
  // with orvanetctl's own message quoting the command.
  const struct {
    std::vector<std::string> args;
    const char* err; // the start of standard error
  } refused[] = {
      {{"session", "enable", "Nowhere", "on"}, "Session-state could not be changed!: "},
      {{"connect", "Studio", unknownId}, "orvanetctl: \"connect Studio "},
      {{"disconnect", "Studio", unknownId}, "orvanetctl: \"disconnect Studio "},
      {{"connect", "Nowhere", unknownId}, "orvanetctl: \"connect Nowhere "},
      {{"peer", "remove", unknownId}, "orvanetctl: \"peer remove "},
  };
  for (const auto& c : refused) {
    auto r = host.Ctl(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }

  // A client that knows nothing of the status: SessionAdd's result still
  // starts with the name, and the status after it is left unread.
  TPipeClient client(nullptr);
  client.SetDirectMode(true);
  client.SetPipeName(host.Pipe());
  ASSERT_TRUE(client.Connect(3000));
  tPipeStream res;
  ASSERT_EQ(CallService(client, ctl::SessionAdd{"Stage"}, 10000, &res), pcrSuccess);
  ctl::SessionAddResult added;
  // Rewinds so that decoding starts at the first byte of the result.
  res.Rewind();
  ASSERT_TRUE(Decode(res, added));
  EXPECT_EQ(added.Name, "Stage");
  // The status after the name decodes to 0.
  EXPECT_EQ(DecodeCallStatus<ctl::SessionAdd>(res), std::optional<int32_t>(0));
}

TEST(ServiceControl, SessionPortChangedCarriesThePortTheControllerStored) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"session", "add", "A"}).code, 0);
  ASSERT_EQ(host.Ctl({"session", "add", "B"}).code, 0);
  uint16_t portA = 0;
  // Only portA is used; the returned result is ignored.
  host.Sync([&] { return host.Svc().SessionController()->SessionPortGet("A", portA); });
  // Asking B for A's port gives B another one; everybody must see that one.
  TPipeClient client(nullptr);
  client.SetDirectMode(true);
  client.SetPipeName(host.Pipe());
  std::mutex lock;
  std::vector<uint16_t> announced;
  // Keeps only SessionPortChanged notifications that decode. announced is guarded by lock because
  // the test reads it after the calls.
  client.SetOnPipeNotify([&](tPipeHandle, uint32_t id, tPipeStream& params) {
    ctl::SessionPortChanged m;
    if (id == ctl::SessionPortChanged::CommandId && Decode(params, m)) {
      std::lock_guard g(lock);
      announced.push_back(m.Port);
    }
  });
  ASSERT_TRUE(client.Connect(3000));
  // Asks for a port that A already holds, so the controller stores a different one for B.
  ASSERT_EQ(CallService(client, ctl::SessionPortSet{"B", portA}, 10000), pcrSuccess);
  uint16_t stored = 0;
  host.Sync([&] { return host.Svc().SessionController()->SessionPortGet("B", stored); });
  EXPECT_NE(stored, portA);
  std::lock_guard g(lock);
  // Exactly one notification, carrying the stored port and not the requested one.
  EXPECT_EQ(announced, std::vector<uint16_t>{stored});
  TFileConfigStore store = host.Store();
  EXPECT_EQ(store.ReadDWord({"Software", "Kervalis", "Orvanet", "Sessions", "B"}, "Port"), stored);
}

TEST(ServiceControl, PolicyAboveTwoChangesNothing) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"policy", "1"}).code, 0);
  TPipeClient client(nullptr);
  client.SetDirectMode(true);
  client.SetPipeName(host.Pipe());
  ASSERT_TRUE(client.Connect(3000));
  // The call itself succeeds, yet the store and the snapshot both keep policy 1.
  ASSERT_EQ(CallService(client, ctl::NetworkPolicySet{3}, 10000), pcrSuccess);
  EXPECT_EQ(host.Store().ReadDWord(kBase, "NetworkConfig"), 1u);
  EXPECT_NE(host.Ctl({"status"}).out.find("NetworkPolicy Policy=1"), std::string::npos);
}

TEST(ServiceControl, InvitingPeersAreAdmittedByThePolicy) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"peer", "set", "{AAAAAAAA-0000-4000-8000-000000000001}", "Synth", "10.0.0.9",
                      "5004"})
                .code,
            0);
  auto check = [&](const std::string& address, uint16_t port) {
    // SessionCheckPeer gives the admitted peer's id, or an empty string for a refusal.
    return host.Sync([&] { return host.Svc().SessionCheckPeer("Remote", address, port); });
  };
  // Policy 0 refuses even the manual entry. Policy 1 admits only the exact host and port of a
  // directory entry. Policy 2 admits everyone: known peers with their own id, unknown ones with a
  // generated id.
  ASSERT_EQ(host.Ctl({"policy", "0"}).code, 0);
  EXPECT_EQ(check("10.0.0.9", 5004), "");
  ASSERT_EQ(host.Ctl({"policy", "1"}).code, 0);
  EXPECT_EQ(check("10.0.0.9", 5004), "{AAAAAAAA-0000-4000-8000-000000000001}");
  EXPECT_EQ(check("10.0.0.9", 5006), "") << "same host, other port";
  EXPECT_EQ(check("10.0.0.8", 5004), "");
  ASSERT_EQ(host.Ctl({"policy", "2"}).code, 0);
  EXPECT_EQ(check("10.0.0.9", 5004), "{AAAAAAAA-0000-4000-8000-000000000001}");
  std::string fresh = check("10.0.0.8", 5004);
  // 38 characters make up a braced GUID: 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(fresh.size(), 38u);
  EXPECT_NE(fresh, check("10.0.0.8", 5004)) << "every unknown inviter gets a new id";
}

// A directory entry found by DNS-SD admits its addresses under policy 1 only
// while they are on the local link; a manual entry admits what the user typed.
TEST(ServiceControl, DirectoryEntriesAdmitOnlyAddressesOnTheLocalLink) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  // An address of the documentation ranges that is on no link of this machine.
  std::string far;
  // Picks the first candidate that is not on a local link; the test is skipped if none qualifies.
  for (const char* a : {"198.51.100.7", "203.0.113.7", "192.0.2.7"})
    if (far.empty() && !AddressOnLocalLink(a)) far = a;
  if (far.empty()) GTEST_SKIP() << "every candidate address is on a local link";
  ASSERT_EQ(host.Ctl({"policy", "1"}).code, 0);
  host.Sync([&] {
    auto& c = *host.Svc().SessionController();
    // Simulates a DNS-SD discovery of "Mac" with one local and one far address.
    c.OnServiceAdded(c, 0, "Mac", "mac.local", {"127.0.0.1", far}, 5004);
  });
  auto check = [&](const std::string& address) {
    return host.Sync([&] { return host.Svc().SessionCheckPeer("Mac", address, 5004); });
  };
  // Loopback is on the local link, so it is admitted with a generated id.
  EXPECT_EQ(check("127.0.0.1").size(), 38u);
  EXPECT_EQ(check(far), "");
  ASSERT_EQ(
      host.Ctl({"peer", "set", "{AAAAAAAA-0000-4000-8000-000000000002}", "Far", far, "5006"}).code,
      0);
  EXPECT_EQ(host.Sync([&] { return host.Svc().SessionCheckPeer("Far", far, 5006); }),
            "{AAAAAAAA-0000-4000-8000-000000000002}");
}

// The diagnostic file is chosen by whoever may use the control socket: it
// never lands on the service's own files or outside its folders, and a
// refused name is stored nowhere. Before, naming orvanet.conf appended lines
// to the store, and the next start lost every session and opened the policy.
TEST(ServiceControl, DiagnosticFileNeverReplacesTheStore) {
  TTempDir dir;
  TTempDir elsewhere;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"session", "add", "Live"}).code, 0);
  ASSERT_EQ(host.Ctl({"session", "add", "Stage"}).code, 0);
  ASSERT_EQ(host.Ctl({"policy", "0"}).code, 0);
  ASSERT_EQ(host.Ctl({"set", "language", "2"}).code, 0);
  // A high diagnostic level, so that the accepted file at the end receives lines.
  ASSERT_EQ(host.Ctl({"set", "diag-level", "6"}).code, 0);
  // "out" is a name inside the state directory but points elsewhere, so "out/x.log" lands outside
  // it.
  std::filesystem::create_directory_symlink(elsewhere.Path(), dir.File("out"));
  // Refused names: the store by relative and absolute path, its backup name, the bug report file,
  // a parent escape, an absolute path elsewhere, the path through the symlink, and the state
  // directory itself.
  for (const std::string& name :
       {std::string("orvanet.conf"), dir.File("orvanet.conf"), std::string("orvanet.conf.bad"),
        std::string("Orvanet_bugreport.txt"), std::string("../escape.log"), elsewhere.File("x.log"),
        std::string("out/x.log"), dir.Path()}) {
    SCOPED_TRACE(name);
    auto refused = host.Ctl({"set", "diag-file", name});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("Diagnostic file could not be changed!: ", 0), 0u) << refused.err;
    // Accepts either no value stored or an empty one.
    EXPECT_EQ(host.Store().ReadString(kBase, "DiagFilename").value_or(""), "");
  }
  EXPECT_NE(host.Ctl({"status"}).out.find("DiagFile FileName=\"\""), std::string::npos);
  host.Stop();
  host.Start();
  std::string status = host.Ctl({"status"}).out;
  EXPECT_NE(status.find("SessionInfo Session=\"Live\""), std::string::npos) << status;
  EXPECT_NE(status.find("SessionInfo Session=\"Stage\""), std::string::npos) << status;
  EXPECT_NE(status.find("NetworkPolicy Policy=0"), std::string::npos) << status;
  // Nothing was written through the absolute path or the symlink.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
  EXPECT_FALSE(std::filesystem::exists(dir.File("orvanet.conf.bad")));
  // A name in the state directory is taken, and lines reach it.
  ASSERT_EQ(host.Ctl({"set", "diag-file", "diag.log"}).code, 0);
  // The relative name is stored as an absolute path inside the state directory.
  EXPECT_EQ(host.Store().ReadString(kBase, "DiagFilename"), dir.File("diag.log"));
  EXPECT_FALSE(ReadWhole(dir.File("diag.log")).empty());
}

// A store that cannot be read is kept aside as before, but the sessions do
// not open to anyone: the policy starts at 1 and stays there after a restart.
TEST(ServiceControl, UnreadableStoreStartsWithDirectoryEntriesOnly) {
  TTempDir dir;
  // A DWORD entry with no value makes the store unreadable.
  std::ofstream(dir.File("orvanet.conf"))
      << "[Software\\Kervalis\\Orvanet]\n\"NetworkConfig\"=dw\n";
  TServiceHost host(dir.Path());
  EXPECT_NE(host.Ctl({"status"}).out.find("NetworkPolicy Policy=1"), std::string::npos);
  // Under policy 1, an unknown remote is refused.
  EXPECT_EQ(host.Sync([&] { return host.Svc().SessionCheckPeer("Remote", "10.0.0.8", 5004); }), "");
  EXPECT_FALSE(ReadWhole(dir.File("orvanet.conf.bad")).empty());
  host.Stop();
  host.Start();
  EXPECT_NE(host.Ctl({"status"}).out.find("NetworkPolicy Policy=1"), std::string::npos);
  // A policy set after recovery is written and survives the next restart.
  ASSERT_EQ(host.Ctl({"policy", "2"}).code, 0);
  host.Stop();
  host.Start();
  EXPECT_NE(host.Ctl({"status"}).out.find("NetworkPolicy Policy=2"), std::string::npos);
}

TEST(ServiceControl, BugReportIsSentOnceAndRemoved) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  std::ofstream(dir.File("Orvanet_bugreport.txt")) << "crash in thread X";
  std::string first = host.Ctl({"status"}).out;
  EXPECT_NE(first.find("BugReport Report=\"crash in thread X\""), std::string::npos) << first;
  // access returns nonzero once the file is gone.
  EXPECT_NE(::access(dir.File("Orvanet_bugreport.txt").c_str(), F_OK), 0);
  EXPECT_EQ(host.Ctl({"status"}).out.find("BugReport"), std::string::npos);

  // A report too long for one notification: its newest part is sent, the
  // file is kept aside whole.
  std::string big(100000, 'x');
  big += "newest line";
  std::ofstream(dir.File("Orvanet_bugreport.txt")) << big;
  std::string second = host.Ctl({"status"}).out;
  EXPECT_NE(second.find("BugReport Report=\"["), std::string::npos);
  EXPECT_NE(second.find("newest line\""), std::string::npos);
  // access gives 0 when the file exists, so the whole report was kept as .old.
  EXPECT_NE(::access(dir.File("Orvanet_bugreport.txt.old").c_str(), F_OK), -1);
  EXPECT_NE(::access(dir.File("Orvanet_bugreport.txt").c_str(), F_OK), 0);
}

namespace {

// A participant on the loopback interface that invites itself into a session
// on its own UDP port and reports the answer: "OK", "NO" or "" (none).
std::string Invite(uint16_t sessionPort, uint16_t& fromPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  // Port 0 lets the kernel choose an unused port, which getsockname then reads back into fromPort.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  fromPort = ntohs(local.sin_port);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sessionPort);
  // An invitation naming itself "Remote".
  tBytes in = BuildSessionPacket(CMD_IN, 0x12345678, 0xCAFE0001, "Remote");
  ::sendto(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string answer;
  pollfd p = {fd, POLLIN, 0};
  // Waits up to 20 seconds; no reply leaves the answer empty.
  if (::poll(&p, 1, 20000) > 0) {
    uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      uint16_t cmd = ReadSessionPacket(tByteView(buf, static_cast<size_t>(n))).command;
      // Any reply other than OK or NO gives "other".
      answer = cmd == CMD_OK ? "OK" : cmd == CMD_NO ? "NO" : "other";
    }
  }
  ::close(fd);
  return answer;
}

} // namespace

// The policies against a real invitation on the session's control port.
TEST(ServiceControl, InvitationsAreAnsweredByThePolicy) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  ASSERT_EQ(host.Ctl({"session", "add", "Door"}).code, 0);
  // Spreads parallel runs over 30000 to 49900 in steps of 100.
  uint16_t port = static_cast<uint16_t>(30000 + (::getpid() % 200) * 100);
  TResult enabled = host.Sync([&] {
    auto& c = *host.Svc().SessionController();
    c.SessionPortSet("Door", port);
    // The controller may store another port than the one asked for, so the port is read back
    // before the invitations are sent.
    c.SessionPortGet("Door", port);
    return c.SessionEnable("Door", true);
  });
  ASSERT_FALSE(ResultFailed(enabled)) << ResultText(enabled);
  uint16_t from = 0;
  ASSERT_EQ(host.Ctl({"policy", "0"}).code, 0);
  EXPECT_EQ(Invite(port, from), "NO");
  ASSERT_EQ(host.Ctl({"policy", "1"}).code, 0);
  // No directory entry matches the loopback sender, so policy 1 refuses it like policy 0 does.
  EXPECT_EQ(Invite(port, from), "NO");
  ASSERT_EQ(host.Ctl({"policy", "2"}).code, 0);
  EXPECT_EQ(Invite(port, from), "OK");
}

namespace {

// A client that keeps every notification it gets after the snapshot, as text.
class TNotificationLog {
public:
  explicit TNotificationLog(const std::string& pipe) : fClient(nullptr) {
    fClient.SetDirectMode(true);
    fClient.SetPipeName(pipe);
    fClient.SetOnPipeNotify([this](tPipeHandle, uint32_t id, tPipeStream& params) {
      std::lock_guard g(fLock);
      // Records nothing until the constructor has finished its first call.
      if (fRecording) fLines.push_back(FormatNotification(id, params, false));
    });
    // Recording starts only after this first call returns, so the notifications of the
    // connection's snapshot are not kept.
    if (!fClient.Connect(3000) || CallService(fClient, ctl::GetMDNSType{}, 10000) != pcrSuccess)
      throw std::runtime_error("cannot reach the service");
    std::lock_guard g(fLock);
    fRecording = true;
  }
  // Makes a call; the notifications it caused for this client have arrived
  // once the next call returns.
  template <typename M> std::vector<std::string> After(const M& call) {
    // The call's result is ignored; only the notifications count.
    return AfterDoing([&] { CallService(fClient, call, 10000); });
  }
  // The notifications that `action` caused, once a call has gone round after it.
  template <typename F> std::vector<std::string> AfterDoing(F action) {
    {
      std::lock_guard g(fLock);
      fLines.clear();
    }
    action();
    // A second call acts as a barrier: the notifications caused by action have arrived by the time
    // it returns.
    CallService(fClient, ctl::GetMDNSType{}, 10000);
    std::lock_guard g(fLock);
    return fLines;
  }

private:
  std::mutex fLock;
  bool fRecording = false;
  std::vector<std::string> fLines;
  TPipeClient fClient;
};

} // namespace

TEST(ServiceControl, ManualPeersAndSettingsAreAnnouncedAsTheyChange) {
  TTempDir dir;
  TServiceHost host(dir.Path());
  TNotificationLog log(host.Pipe());
  const std::string id = "{BBBBBBBB-0000-4000-8000-000000000002}";
  EXPECT_EQ(log.After(ctl::ManualPeerSet{id, "Synth", "10.0.0.9", 5004}),
            std::vector<std::string>{"DirectoryEntryAdded Id=\"" + id +
                                     "\" FriendlyName=\"Synth\" Host=\"10.0.0.9\" Port=5004 "
                                     "IsManual=1 Iface=0 Addresses=[]"});
  // Moving a manual peer to another port is announced as a removal followed by an addition.
  auto moved = log.After(ctl::ManualPeerSet{id, "Synth", "10.0.0.9", 5006});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0], "DirectoryEntryRemoved Id=\"" + id + "\"");
  EXPECT_NE(moved[1].find("Port=5006"), std::string::npos);
  // An empty host changes nothing and announces nothing.
  EXPECT_TRUE(log.After(ctl::ManualPeerSet{id, "Synth", "", 5006}).empty()) << "no host";
  // Removing an unknown id is silent.
  EXPECT_TRUE(log.After(ctl::ManualPeerRemove{"{unknown}"}).empty());
  EXPECT_EQ(log.After(ctl::ManualPeerRemove{id}),
            std::vector<std::string>{"DirectoryEntryRemoved Id=\"" + id + "\""});
  EXPECT_TRUE(host.Store().SubKeyNames({"Software", "Kervalis", "Orvanet", "ManualPeers"}).empty());

  // A language of 5 is stored and announced as 2.
  EXPECT_EQ(log.After(ctl::LanguageSet{5}), std::vector<std::string>{"Language Value=2"});
  EXPECT_EQ(host.Store().ReadDWord(kBase, "Language"), 2u);
  // A relative diagnostic file lives in the state directory.
  EXPECT_EQ(log.After(ctl::DiagFileSet{"orvanet.log"}),
            std::vector<std::string>{"DiagFile FileName=\"" + dir.File("orvanet.log") + "\""});
  EXPECT_EQ(host.Store().ReadString(kBase, "DiagFilename"), dir.File("orvanet.log"));
  // Resolver settings are announced only when they change.
  ctl::ResolveExternalSet resolve{0, "http://192.0.2.1/ip", "(\\d+)", 90};
  EXPECT_EQ(log.After(resolve).size(), 1u);
  // Sending identical resolver settings again announces nothing.
  EXPECT_TRUE(log.After(resolve).empty());
}

TEST(ServiceControl, StoredParticipantKeepsItsIdWhenItsServiceAppears) {
  TTempDir dir;
  {
    // Writes session S with one stored participant, "Mac", before the service starts.
    TFileConfigStore store(dir.File("orvanet.conf"), {});
    TOrvanetConfig config(store, kBase);
    config.WriteSession("S", {"S", 0, false, "", ""});
    config.WriteSessionPeers("S", {{"{CCCCCCCC-0000-4000-8000-000000000003}", false, "Mac", 0}},
                             {});
  }
  TServiceHost host(dir.Path());
  // The stored participant is listed as inactive until its service appears.
  auto inactive = host.Sync([&] { return host.Svc().InactiveServices(); });
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0].id, "{CCCCCCCC-0000-4000-8000-000000000003}");
  TNotificationLog log(host.Pipe());
  auto appear = [&] {
    host.Sync([&] {
      auto& c = *host.Svc().SessionController();
      c.OnServiceAdded(c, 0, "Mac", "mac.local", {"10.0.0.5"}, 5004);
    });
  };
  // The first appearance takes over the stored id.
  EXPECT_EQ(log.AfterDoing(appear),
            std::vector<std::string>{
                "DirectoryEntryAdded Id=\"{CCCCCCCC-0000-4000-8000-000000000003}\" "
                "FriendlyName=\"Mac\" Host=\"mac.local\" Port=5004 IsManual=0 Iface=0 "
                "Addresses=[\"10.0.0.5\"]"});
  EXPECT_TRUE(host.Sync([&] { return host.Svc().InactiveServices(); }).empty());
  // Seen again: the old entry goes, a new one with a fresh id comes.
  auto again = log.AfterDoing(appear);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "DirectoryEntryRemoved Id=\"{CCCCCCCC-0000-4000-8000-000000000003}\"");
  EXPECT_EQ(again[1].find("CCCCCCCC"), std::string::npos);
  auto gone = log.AfterDoing([&] {
    host.Sync([&] {
      auto& c = *host.Svc().SessionController();
      c.OnServiceRemoved(c, 0, "Mac");
    });
  });
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].rfind("DirectoryEntryRemoved", 0), 0u);
  // After the service is removed, the directory is left empty.
  EXPECT_TRUE(host.Sync([&] { return host.Svc().Directory(); }).empty());
}
