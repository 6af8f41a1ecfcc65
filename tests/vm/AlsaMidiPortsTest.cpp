// The physical MIDI ports on a real sequencer. snd-virmidi gives ports that
// look like hardware ("VirMIDI 0-0"), with the cable end at a raw MIDI node;
// snd-seq-dummy gives "Midi Through"; our own virtual ports come from
// libportavix; a plain sequencer client stands for a software synthesizer.

#include "PortavixLibrary.h"
#include "RawMidiDevice.h"
#include "SeqTestClient.h"
#include "midi/MIDIPortOut.h"
#include "midi/MidiDeviceList.h"
#include "midi/MidiMerger.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace orvanet {
namespace {

using namespace std::chrono_literals;

const char* const kCableIn = "VirMIDI 0-0";
const char* const kCableOut = "VirMIDI 0-1";

std::vector<std::string> Names(const tMidiDeviceList& list) {
  std::vector<std::string> names;
  for (auto& entry : list) names.push_back(entry.Name);
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The merger's output: every message as it came, waited for by count.
struct TMergedMessages {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<tByteArray> messages;
  std::vector<uint8_t> states;
  int fragments = 0;

  tMIDIDataCallback Callback() {
    return [this](bool error, const tByteArray& data, uint8_t state) {
      std::lock_guard guard(lock);
      if (error) {
        ++fragments;
      } else {
        messages.push_back(data);
        states.push_back(state);
      }
      changed.notify_all();
    };
  }
  std::vector<tByteArray> WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, timeout, [&] { return messages.size() >= count; });
    return messages;
  }
};

class AlsaMidiPorts : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(TSeqTestClient("Port Check").FindPort(kCableIn).has_value())
        << "snd-virmidi is not loaded:\n"
        << RunTool("aconnect -l");
  }
};

TEST_F(AlsaMidiPorts, ListsSeeHardwareAndSoftwarePortsButNotOurOwnVirtualPorts) {
  TPortavixLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  TPortavixCollector collector;
  PORTAVIX_PORT* own = lib.Create("Jam Session", &TPortavixCollector::Callback, &collector);
  ASSERT_NE(own, nullptr) << "errno " << errno;
  TSeqTestClient synth("Soft Synth");

  auto allIn = ListMidiInDevices();
  auto allOut = ListMidiOutDevices();
  auto physIn = Names(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
  auto physOut = Names(ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
  for (const char* name : {kCableIn, kCableOut, "Midi Through Port-0", "Soft Synth port"}) {
    EXPECT_TRUE(Contains(physIn, name)) << name;
    EXPECT_TRUE(Contains(physOut, name)) << name;
  }
  EXPECT_FALSE(Contains(physIn, "Jam Session"));
  EXPECT_FALSE(Contains(physOut, "Jam Session"));
  // The system client's timer and announce ports are no MIDI devices.
  EXPECT_FALSE(Contains(Names(allIn), "Announce"));
  EXPECT_FALSE(Contains(Names(allOut), "Timer"));

  // The full lists carry our port with its identifiers.
  auto it =
      std::find_if(allIn.begin(), allIn.end(), [](auto& e) { return e.Name == "Jam Session"; });
  ASSERT_NE(it, allIn.end());
  EXPECT_EQ(DescribeMidiDevice(it->Info.Manufacturer, it->Info.Product, it->Info.Name),
            "Orvanet n:" + GUIDToString(it->Info.Name));
  auto cable =
      std::find_if(allOut.begin(), allOut.end(), [](auto& e) { return e.Name == kCableOut; });
  ASSERT_NE(cable, allOut.end());
  EXPECT_EQ(DescribeMidiDevice(cable->Info.Manufacturer, cable->Info.Product, cable->Info.Name),
            "null");
  lib.ClosePort(own);
}

TEST_F(AlsaMidiPorts, OpenPortsDoNotShowUpAsDevices) {
  TMergedMessages merged;
  tMidiMerger merger(merged.Callback());
  int res = -1;
  ASSERT_NE(merger.AddPhysicalInput(kCableIn, res), nullptr);
  tMIDIPortOut out;
  ASSERT_EQ(out.Enable(kCableOut), 0);
  // Whatever the layer connects through, the lists stay as they were: one entry each.
  auto in = Names(ListMidiInDevices());
  auto outs = Names(ListMidiOutDevices());
  EXPECT_EQ(std::count(in.begin(), in.end(), kCableIn), 1);
  EXPECT_EQ(std::count(outs.begin(), outs.end(), kCableOut), 1);
  TSeqTestClient other("Other Process View");
  int sameName = 0;
  for (auto& port : other.ListPorts())
    if (port.portName == kCableIn && (port.caps & SND_SEQ_PORT_CAP_SUBS_READ)) ++sameName;
  EXPECT_EQ(sameName, 1);
}

TEST_F(AlsaMidiPorts, InputDeliversANoteAndALongSysexToTheMerger) {
  TMergedMessages merged;
  tMidiMerger merger(merged.Callback());
  int res = -1;
  tMIDIPortIn* in = merger.AddPhysicalInput(kCableIn, res);
  ASSERT_NE(in, nullptr) << MmsystemErrorText(res);
  EXPECT_EQ(res, 0);

  TRawMidiDevice cable(TRawMidiDevice::NodeOfVirmidiPort(kCableIn), true);
  ASSERT_TRUE(cable.Ok());
  const tByteArray note = {0x90, 0x3C, 0x64};
  const tByteArray sysex = TestSysex(3 * 2048 + 100, 7); // more than one input buffer
  const tByteArray clock = {0xF8};
  const tByteArray noteOff = {0x80, 0x3C, 0x00};
  tByteArray stream = note;
  for (auto* m : {&sysex, &clock, &noteOff}) stream.insert(stream.end(), m->begin(), m->end());
  ASSERT_TRUE(cable.Write(stream));

  auto messages = merged.WaitFor(4, 30s);
  EXPECT_EQ(messages, (std::vector<tByteArray>{note, sysex, clock, noteOff}));
  std::lock_guard guard(merged.lock);
  EXPECT_EQ(merged.fragments, 0);
}

TEST_F(AlsaMidiPorts, OutputSendsShortAndLongMessagesToTheDevice) {
  TRawMidiDevice cable(TRawMidiDevice::NodeOfVirmidiPort(kCableOut), false);
  ASSERT_TRUE(cable.Ok());
  tMIDIPortOut out;
  ASSERT_EQ(out.Enable(kCableOut), 0);
  EXPECT_EQ(out.Enable(kCableOut), 0); // same name: stays open

  // The device node holds 4 KiB and the sequencer drops what does not fit:
  // the long message, larger, must go out paced as a cable would take it.
  const std::vector<tByteArray> messages = {
      {0x92, 0x40, 0x7F}, {0xC2, 0x05},       {0xFA},
      TestSysex(6000, 3), {0xB2, 0x07, 0x64}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
      {0x82, 0x40, 0x00}};
  tByteArray expected;
  for (auto& m : messages) expected.insert(expected.end(), m.begin(), m.end());
  auto received = std::async(std::launch::async, [&] { return cable.Read(expected.size(), 30s); });
  for (auto& m : messages) EXPECT_EQ(out.Send(m), 0);
  EXPECT_EQ(Difference(received.get(), expected), "");

  EXPECT_EQ(out.Enable("No Such Device"), 2);
  EXPECT_EQ(out.Send({0x90, 0x40, 0x40}), 0); // closed: nothing to do
}

} // namespace
} // namespace orvanet
