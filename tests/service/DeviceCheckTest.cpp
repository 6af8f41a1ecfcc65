/*
 * Tests how the service notices device and network changes. A MIDI check compares the port lists
 * either on a tick count or when forced, and reports only a list that changed. An inotify monitor
 * notices the device directory appearing and nodes coming and going inside it. The adapter list is
 * read from the system. Devices supplies the lists the check reads and records each report it is
 * given.
 */
#include "TempDir.h"
#include "service/DeviceChangeMonitor.h"
#include "service/MidiDeviceCheck.h"
#include "service/NetworkInterfaces.h"

#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

struct Devices {
  tNameList inputs = {"USB MIDI 1", "Synth"};
  tNameList outputs = {"USB MIDI 1"};
  std::vector<std::string> told;
  // The lambdas capture this, so the check sees later edits to inputs and outputs; the Devices
  // must outlive the check it made.
  TMidiDeviceCheck Make() {
    return TMidiDeviceCheck({[this] { return inputs; }, [this] { return outputs; }},
                            {[this](const tNameList& l) { told.push_back("in " + Join(l)); },
                             [this](const tNameList& l) { told.push_back("out " + Join(l)); }});
  }
  // Joins with commas and no trailing separator: {"a","b"} gives "a,b", and an empty list gives
  // "", so an emptied output list is told as "out ".
  static std::string Join(const tNameList& l) {
    std::string s;
    for (const auto& n : l) s += (s.empty() ? "" : ",") + n;
    return s;
  }
};

} // namespace

TEST(MidiDeviceCheck, RunsOnEveryEleventhTickAndAtOnceWhenForced) {
  Devices d;
  TMidiDeviceCheck check = d.Make();
  d.inputs.push_back("New");
  // Ten unforced ticks stay silent although inputs changed; only the eleventh compares and
  // reports.
  for (int i = 0; i < 10; ++i) check.CheckMidiDevices(false);
  EXPECT_TRUE(d.told.empty());
  check.CheckMidiDevices(false); // the eleventh
  EXPECT_EQ(d.told, std::vector<std::string>{"in USB MIDI 1,Synth,New"});
  EXPECT_EQ(check.Ticks(), 0u);

  // A device change at tick 3 checks at once and restarts the count.
  for (int i = 0; i < 3; ++i) check.CheckMidiDevices(false);
  d.outputs.clear();
  // Only outputs are told, because inputs match what was last reported; forcing also restarts the
  // tick count.
  check.CheckMidiDevices(true);
  EXPECT_EQ(d.told.back(), "out ");
  EXPECT_EQ(check.Ticks(), 0u);
  EXPECT_TRUE(check.CurrentPhysicalMidiOut().empty());
}

TEST(MidiDeviceCheck, ReorderedListsAreTheSame) {
  Devices d;
  TMidiDeviceCheck check = d.Make();
  // The same names in another order count as no change, so the forced check reports nothing.
  d.inputs = {"Synth", "USB MIDI 1"};
  check.CheckMidiDevices(true);
  EXPECT_TRUE(d.told.empty());
  const struct {
    tNameList a, b;
    bool same;
  } cases[] = {
      {{"a", "b"}, {"b", "a"}, true}, {{"a", "a"}, {"a", "b"}, false},
      {{"a"}, {"a", "a"}, false},     {{}, {}, true},
      {{"A"}, {"a"}, false},
  };
  // Names compare as a multiset and case-sensitively: {a} and {a,a} differ, {a,a} and {a,b}
  // differ, and "A" differs from "a".
  for (const auto& c : cases)
    EXPECT_EQ(SameNames(c.a, c.b), c.same) << Devices::Join(c.a) << " / " << Devices::Join(c.b);
}

TEST(MidiDeviceCheck, ExceptionsReachOnlyTheDebuggerOutput) {
  Devices d;
  bool fail = false;
  // There is no output getter and no report sinks, so the thrown error can surface only as the
  // single stderr line checked below; the ticks still reset.
  TMidiDeviceCheck check({[&]() -> tNameList {
                            if (fail) throw std::runtime_error("sequencer gone");
                            return d.inputs;
                          },
                          nullptr},
                         {});
  fail = true;
  testing::internal::CaptureStderr();
  check.CheckMidiDevices(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OrvanetSvc: exception in CheckMidiDevices: sequencer gone\n");
  EXPECT_EQ(check.Ticks(), 0u);
}

TEST(DeviceChangeMonitor, ChangesInTheDeviceDirectoryReachTheLoop) {
  TTempDir dir;
  std::string snd = dir.File("snd");
  TMessageLoop loop;
  int notices = 0;
  std::vector<std::string> diag;
  TDeviceChangeMonitor monitor(
      loop, [&] { ++notices; }, [&](DiagLevel, const std::string& s) { diag.push_back(s); },
      {TDeviceChangeMonitor::Mode::Directory, snd});
  ASSERT_STREQ(monitor.Watching(), "inotify");
  // Events reach the callback only while the loop runs, so this runs it in 50 ms slices for up to
  // 20 s.
  auto waitForNotices = [&](int count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (notices < count && std::chrono::steady_clock::now() < deadline) loop.RunFor(50ms);
    return notices >= count;
  };
  // The directory appears with the first device, then device nodes come.
  std::filesystem::create_directory(snd);
  ASSERT_TRUE(waitForNotices(1));
  // The file is made beside snd, not in it; the count staying at 3 after another 100 ms shows it
  // was ignored.
  std::ofstream(dir.File("unrelated"));
  std::ofstream(snd + "/midiC1D0");
  ASSERT_TRUE(waitForNotices(2));
  std::filesystem::remove(snd + "/midiC1D0");
  ASSERT_TRUE(waitForNotices(3));
  loop.RunFor(100ms);
  EXPECT_EQ(notices, 3) << "a file beside the device directory is no device change";
  EXPECT_TRUE(diag.empty());
}

TEST(NetworkInterfaces, LoopbackIsListedWithItsIndexAndAddress) {
  tNetworkInterfaceList list;
  ASSERT_TRUE(GetNetworkInterfaces(list));
  int pos = FindInterfaceByName(list, "lo");
  ASSERT_GE(pos, 0);
  const tNetworkInterface& lo = list[static_cast<size_t>(pos)];
  EXPECT_EQ(lo.ifIndex, ::if_nametoindex("lo"));
  EXPECT_EQ(FindInterfaceByIndex(list, lo.ifIndex), pos);
  EXPECT_EQ(lo.mtu > 0, true);
  EXPECT_EQ(lo.ifType, 772u); // ARPHRD_LOOPBACK
  bool v4 = false;
  for (const auto& a : lo.addresses)
    v4 = v4 || (a.address == "127.0.0.1" && a.addressVersion == kAddressVersionIPv4);
  // A loopback that is down need not carry 127.0.0.1.
  EXPECT_TRUE(v4 || !lo.isUp);
  // An empty name and index 0 match nothing and give -1.
  EXPECT_EQ(FindInterfaceByName(list, ""), -1);
  EXPECT_EQ(FindInterfaceByIndex(list, 0), -1);
  EXPECT_EQ(FindInterfaceByName(list, "no-such-if"), -1);
}
