// The device-change path on a real machine: a sound card that comes or goes
// (snd-virmidi loaded or removed, like a USB interface plugged in or out)
// wakes the service's device monitor, whose re-check finds the new lists of
// physical MIDI ports.

#include "SeqTestClient.h"
#include "midi/MidiDeviceList.h"
#include "platform/MessageLoop.h"
#include "service/DeviceChangeMonitor.h"
#include "service/MidiDeviceCheck.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace orvanet {
namespace {

using namespace std::chrono_literals;

tNameList PhysicalNames(bool inputs) {
  auto list = inputs ? ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID)
                     : ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID);
  tNameList names;
  for (auto& entry : list) names.push_back(entry.Name);
  return names;
}

bool Has(const tNameList& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class DeviceChange : public ::testing::Test {
protected:
  // Serves the loop until the last reported lists of inputs and outputs both
  // have (or both lack) every one of `names`.
  bool WaitForLists(const std::vector<std::string>& names, bool present) {
    auto settled = [&] {
      if (reportedIn.empty() || reportedOut.empty()) return false;
      for (auto& name : names)
        if (Has(reportedIn.back(), name) != present || Has(reportedOut.back(), name) != present)
          return false;
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) loop.RunFor(100ms);
    return settled();
  }

  TMessageLoop loop;
  std::vector<tNameList> reportedIn, reportedOut;
  TMidiDeviceCheck check{{[] { return PhysicalNames(true); }, [] { return PhysicalNames(false); }},
                         {[this](const tNameList& l) { reportedIn.push_back(l); },
                          [this](const tNameList& l) { reportedOut.push_back(l); }}};
};

TEST_F(DeviceChange, ACardThatComesOrGoesIsNoticed) {
  ASSERT_TRUE(Has(check.CurrentPhysicalMidiIn(), "VirMIDI 0-0"));
  int notices = 0;
  TDeviceChangeMonitor monitor(loop,
                               [&] {
                                 ++notices;
                                 check.CheckMidiDevices(true);
                               },
                               {});
  EXPECT_STREQ(monitor.Watching(), "inotify"); // the machine runs no udev

  // The service's one-second timer: every eleventh tick re-checks anyway, so
  // a notice that came before the sequencer had the new ports is made good.
  loop.SetTimer(1s, [&] { check.CheckMidiDevices(false); });

  ASSERT_EQ(std::system("rmmod snd_virmidi"), 0);
  EXPECT_TRUE(WaitForLists({"VirMIDI 0-0", "VirMIDI 0-1"}, false));
  EXPECT_GT(notices, 0);
  EXPECT_TRUE(Has(check.CurrentPhysicalMidiIn(), "Midi Through Port-0"));

  notices = 0;
  ASSERT_EQ(std::system("insmod /lib/modules/snd-virmidi.ko midi_devs=2"), 0);
  EXPECT_TRUE(WaitForLists({"VirMIDI 0-0", "VirMIDI 0-1"}, true));
  EXPECT_GT(notices, 0);
}

TEST_F(DeviceChange, ASoftwarePortIsListedWhileItExists) {
  {
    TSeqTestClient synth("Late Synth");
    check.CheckMidiDevices(true);
    ASSERT_FALSE(reportedIn.empty());
    EXPECT_TRUE(Has(reportedIn.back(), "Late Synth port"));
  }
  check.CheckMidiDevices(true);
  EXPECT_FALSE(Has(reportedIn.back(), "Late Synth port"));
}

} // namespace
} // namespace orvanet
