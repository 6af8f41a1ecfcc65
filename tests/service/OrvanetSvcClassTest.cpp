/*
 * Builds TOrvanetSvcClass from an environment the fixture assembles: an in-memory store,
 * optionally seeded with a key tree, MIDI device lists from the fixture, a directory-mode device
 * monitor in a temporary directory, and captured debug lines. Tests check what the service reads
 * at construction, and that an executable without a version record leaves it unconfigured and
 * refusing to be enabled. They also check that the timer moves the tick count only while enabled,
 * and that resolver settings are saved only when they change.
 */
#include "service/OrvanetSvcClass.h"

#include "TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

const tKeyPath kBase = OrvanetKeyPath("Kervalis", "Orvanet");

struct SvcFixture : ::testing::Test {
  TMessageLoop loop;
  std::vector<std::string> lines;
  tNameList inputs = {"In A"};

  // The store is seeded with initial, and the pipe name is made from the process id. The default
  // executable is ORVANETSVC_PATH, which the second test swaps for a plain text file.
  TOrvanetSvcClass::tEnvironment Env(TConfigKey initial = {},
                                     const std::string& executable = ORVANETSVC_PATH) {
    TOrvanetSvcClass::tEnvironment env;
    env.executable = executable;
    env.loop = &loop;
    env.store = std::make_unique<TMemoryConfigStore>(std::move(initial));
    env.midiDevices = {[this] { return inputs; }, [] { return tNameList{}; }};
    env.deviceMonitor = {TDeviceChangeMonitor::Mode::Directory, dir.File("snd")};
    env.debugOutput = [this](const std::string& l) { lines.push_back(l); };
    env.controllerOptions.raisePriority = false;
    env.controllerOptions.hostName = "STUDIO";
    env.pipeName = "ovsvc-" + std::to_string(::getpid());
    return env;
  }
  TTempDir dir;
};

using OrvanetSvcClass = SvcFixture;

} // namespace

// VMSysexSize 4096 is stored but reads as 512. The older-form manual peer shows up in the
// directory as a manual entry, and the empty Live key yields one session.
TEST_F(OrvanetSvcClass, ReadsNamesVersionSettingsPeersAndSessionsFromTheStore) {
  TConfigKey root;
  TConfigKey& base = root.Create(kBase);
  base.SetValue("NetworkConfig", TConfigValue::OfDWord(1));
  base.SetValue("VMSysexSize", TConfigValue::OfDWord(4096));
  base.CreateSubKey("ManualPeers").SetValue("studio:5004", TConfigValue::OfString("Studio"));
  base.CreateSubKey("Sessions").CreateSubKey("Live");
  TOrvanetSvcClass svc(Env(root));
  ASSERT_TRUE(svc.Configured());
  EXPECT_EQ(svc.ProductName(), "Orvanet");
  EXPECT_EQ(svc.Manufacturer(), "Kervalis");
  EXPECT_NE(svc.Version().find(" ("), std::string::npos) << svc.Version();
  EXPECT_EQ(std::count(svc.VersionInt().begin(), svc.VersionInt().end(), '_'), 3);
  EXPECT_EQ(svc.Settings().fNetworkConfig, 1u);
  EXPECT_EQ(svc.Settings().fVMSysexSize, 512u);
  auto directory = svc.Directory();
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].Hostname, "studio");
  EXPECT_TRUE(directory[0].isManual);
  ASSERT_NE(svc.SessionController(), nullptr);
  auto sessions = svc.SessionController()->SessionsGet();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].first, "Live");
  EXPECT_EQ(svc.DeviceCheck().CurrentPhysicalMidiIn(), tNameList{"In A"});
}

// Without a readable version record, the product name falls back to the file's name and the first
// debug line reports the unreadable resource. Enabling then throws TServiceStartError and leaves
// the service disabled.
TEST_F(OrvanetSvcClass, WithoutAVersionRecordItHasNoSettingsAndRefusesToBeEnabled) {
  std::string fake = dir.File("notanelf");
  std::ofstream(fake) << "plain text";
  TOrvanetSvcClass svc(Env({}, fake));
  EXPECT_FALSE(svc.Configured());
  EXPECT_EQ(svc.ProductName(), "notanelf");
  EXPECT_EQ(lines.at(0), "Orvanet::TOrvanetSvcClass::DiagOutput(Cannot read required info from "
                         "resource!) no session controller found");
  EXPECT_THROW(svc.SetEnabled(true), TServiceStartError);
  EXPECT_FALSE(svc.Enabled());
  EXPECT_NE(lines.back().find("refused"), std::string::npos) << lines.back();
}

// The loop runs in 100 ms steps for up to 20 seconds until a tick is counted. Once the service is
// disabled, neither a direct TimerTick nor 1.2 seconds of loop time moves the count.
TEST_F(OrvanetSvcClass, TimerTicksOnlyWhileEnabled) {
  TOrvanetSvcClass svc(Env());
  svc.SetEnabled(true);
  ASSERT_TRUE(svc.Enabled());
  // The one-second timer reaches TimerTick: the tick count moves.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (svc.DeviceCheck().Ticks() == 0 && std::chrono::steady_clock::now() < deadline)
    loop.RunFor(100ms);
  EXPECT_GE(svc.DeviceCheck().Ticks(), 1u);
  svc.SetEnabled(false);
  uint32_t ticks = svc.DeviceCheck().Ticks();
  svc.TimerTick();
  loop.RunFor(1200ms);
  EXPECT_EQ(svc.DeviceCheck().Ticks(), ticks);
  // Pause and continue keep the object and what it read.
  svc.SetEnabled(true);
  EXPECT_TRUE(svc.Enabled());
}

TEST_F(OrvanetSvcClass, ResolverSettingsAreStoredOnlyWhenTheyChange) {
  auto env = Env();
  // The raw pointer is taken while env.store still holds the store, before env is moved into the
  // service.
  auto* store = static_cast<TMemoryConfigStore*>(env.store.get());
  TOrvanetSvcClass svc(std::move(env));
  const tOrvanetSettings& s = svc.Settings();
  // Passing the values already set returns false and saves nothing.
  EXPECT_FALSE(svc.SetResolveExternal(s.fResolveExternal, s.fURL, s.fRegExpression, s.fInterval));
  int saves = store->SaveCount();
  // Enabled with an empty pattern: stored, and no resolver runs.
  EXPECT_TRUE(svc.SetResolveExternal(true, "http://127.0.0.1:9/", "", 120));
  // The change costs exactly one save.
  EXPECT_EQ(store->SaveCount(), saves + 1);
  EXPECT_EQ(store->ReadDWord(kBase, "ResolveInterval"), 120u);
  EXPECT_EQ(store->ReadString(kBase, "ResolveExternalRegExp"), "");
  svc.SetExternalIPAddress("192.0.2.1");
  EXPECT_EQ(svc.ExternalIPAddress(), "192.0.2.1");
}
