/*
 * Tests MIDI input and output ports, the merger that joins several inputs into one stream, device
 * listing and the text helpers. Most tests use a fixture-built tFakeMidiDevices with four inputs
 * and three outputs, two of each marked with this system's product GUIDs. Ports share the device
 * set, open devices by name and return MMSYSTEM error codes, with 0 for success. The fake records
 * opens and sent data, and its Play pushes bytes into whatever input has the device open. The last
 * test repeats a few calls against the ALSA layer, only on machines without a sequencer.
 */
#include "MIDITestUtil.h"
#include "midi/AlsaMidiDevices.h"
#include "midi/AlsaSequencer.h"
#include "midi/FakeMidiDevices.h"
#include "midi/MIDIPortOut.h"
#include "midi/MidiDeviceList.h"
#include "midi/MidiMerger.h"

#include <gtest/gtest.h>

namespace orvanet {
namespace {
using test::Hex;
using test::Recorder;
using Calls = std::vector<std::string>;

const tMidiInfo kOwnPort{ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, GUIDFromName("Jam")};
const tMidiInfo kVarniskPort{ORVANET_MANUFACTURER_GUID, VARNISK_PRODUCT_GUID, GUIDFromName("V")};

class MidiPorts : public ::testing::Test {
protected:
  MidiPorts() {
    devices->AddInput("Keys");
    devices->AddInput("Pads");
    devices->AddInput("Jam", kOwnPort);
    devices->AddInput("Varnisk 1", kVarniskPort);
    devices->AddOutput("Synth");
    devices->AddOutput("Jam", kOwnPort);
    devices->AddOutput("Varnisk 1", kVarniskPort);
  }
  // Shared, so ports and the test see the same fake devices and their counters.
  std::shared_ptr<tFakeMidiDevices> devices = std::make_shared<tFakeMidiDevices>();
};

TEST_F(MidiPorts, InputOpensByNameOnlyWhenTheNameChanges) {
  Recorder rec;
  tMIDIPortIn in(rec.Callback(), devices);
  EXPECT_EQ(in.Enable("Keys"), 0);
  // Enabling the name already open does nothing: the device is opened once.
  EXPECT_EQ(in.Enable("Keys"), 0);
  EXPECT_EQ(devices->OpenCount("Keys"), 1);
  EXPECT_EQ(in.PortName(), "Keys");

  // An unknown name returns MMSYSERR_BADDEVICEID and leaves the port closed with an empty name.
  EXPECT_EQ(in.Enable("Nothing"), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(MmsystemErrorText(MMSYSERR_BADDEVICEID), "Device ID out of range");
  EXPECT_FALSE(devices->IsOpen("Keys")); // closed before the search
  EXPECT_EQ(in.PortName(), "");

  EXPECT_EQ(in.Enable("Pads"), 0);
  // Play returns whether an open input received the bytes. The second note reuses status 0x90
  // without repeating it.
  EXPECT_TRUE(devices->Play("Pads", Hex("90 3C 40 3E 40")));
  // An empty name closes the port and returns 0.
  EXPECT_EQ(in.Enable(""), 0);
  EXPECT_FALSE(devices->IsOpen("Pads"));
  EXPECT_FALSE(devices->Play("Pads", Hex("F8"))); // nobody listens after closing
  // The device delivers every message with its status.
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "90 3E 40"}));
}

TEST_F(MidiPorts, OpenErrorIsReturnedAndPortStaysClosed) {
  tMIDIPortIn in({}, devices);
  devices->SetOpenError(MMSYSERR_ALLOCATED);
  // The fake makes opens fail with the set code, and the port reports it and keeps no name.
  EXPECT_EQ(in.Enable("Keys"), MMSYSERR_ALLOCATED);
  EXPECT_EQ(in.PortName(), "");
  devices->SetOpenError(0);
  EXPECT_EQ(in.Enable("Keys"), 0);
}

TEST_F(MidiPorts, ReopensAfterClosing) {
  Recorder rec;
  tMIDIPortIn in(rec.Callback(), devices);
  ASSERT_EQ(in.Enable("Keys"), 0);
  devices->Play("Keys", Hex("90 3C 40"));
  ASSERT_EQ(in.Enable(""), 0);
  ASSERT_EQ(in.Enable("Keys"), 0);
  devices->Play("Keys", Hex("F8"));
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "F8"}));
}

TEST_F(MidiPorts, LongSysexArrivesWholeThroughTheMerger) {
  Recorder rec;
  tMidiMerger merger(rec.Callback(), devices);
  int res = -1;
  ASSERT_NE(merger.AddPhysicalInput("Keys", res), nullptr);
  EXPECT_EQ(res, 0);
  tByteArray block{0xF0, 0x43};
  // i % 128 keeps every data byte below 0x80, so no status byte cuts into the 5003-byte block.
  for (int i = 0; i < 5000; ++i) block.push_back(static_cast<uint8_t>(i % 128));
  block.push_back(0xF7);
  ASSERT_TRUE(devices->Play("Keys", block));
  ASSERT_TRUE(devices->Play("Keys", block)); // the buffers came back for the next one
  ASSERT_EQ(rec.data.size(), 2u);
  EXPECT_EQ(rec.data[0], block);
  EXPECT_EQ(rec.data[1], block);
}

TEST_F(MidiPorts, MergedStreamRestatesRunningStatusOnEveryChange) {
  Recorder rec;
  tMidiMerger merger(rec.Callback(), devices);
  tMIDIParser* virtualIn = merger.AddInput();
  int res = -1;
  ASSERT_NE(merger.AddPhysicalInput("Keys", res), nullptr);
  virtualIn->AddBytes(Hex("90 3C 40"));
  devices->Play("Keys", Hex("91 40 40"));
  virtualIn->AddBytes(Hex("3E 40"));      // continues 0x90: restated
  virtualIn->AddBytes(Hex("3F 40"));      // the stream is in 0x90 now: unchanged
  devices->Play("Keys", Hex("41 40 F8")); // the device restates 91 itself
  virtualIn->AddBytes(Hex("40 40"));      // after F8 the stream has no status
  virtualIn->AddBytes(Hex("90 3C"));
  virtualIn->AddBytes(Hex("B0")); // a fragment passes, status kept
  // When the stream switches from 91 back to 90, the 3E 40 continuation is written out with 90 in
  // front. 3F 40 passes as-is with state 90 attached. The unfinished 90 3C is reported with the
  // error flag, and B0 does not appear in the output.
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "91 40 40", "90 3E 40", "3F 40 @90", "91 41 40", "F8",
                                "90 40 40", "!90 3C"}));
  EXPECT_EQ(merger.RunningStatus(), 0x90);
}

TEST_F(MidiPorts, MergerInputsComeAndGo) {
  Recorder rec;
  tMidiMerger merger(rec.Callback(), devices);
  int res = -1;
  // An empty name opens nothing, returns null and reports no error.
  EXPECT_EQ(merger.AddPhysicalInput("", res), nullptr);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(merger.AddPhysicalInput("Gone", res), nullptr);
  EXPECT_EQ(res, MMSYSERR_BADDEVICEID);
  tMIDIPortIn* keys = merger.AddPhysicalInput("Keys", res);
  ASSERT_NE(keys, nullptr);
  // RemoveInput takes both physical and virtual inputs and closes the device of a physical one.
  merger.RemoveInput(keys);
  EXPECT_FALSE(devices->IsOpen("Keys"));
  tMIDIParser* in = merger.AddInput();
  merger.RemoveInput(in);
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(MidiPorts, OutputSendsShortAndLongMessages) {
  tMIDIPortOut out(devices);
  // A send on a closed port succeeds without doing anything.
  EXPECT_EQ(out.Send(Hex("90 3C 40")), 0); // closed: nothing to do
  ASSERT_EQ(out.Enable("Synth"), 0);
  EXPECT_EQ(out.Send({}), 0);
  EXPECT_EQ(out.Send(Hex("90 3C 40")), 0);
  EXPECT_EQ(out.Send(Hex("C0 05")), 0);
  // A block from F0 to F7 goes out as a long message; the others go as short ones.
  EXPECT_EQ(out.Send(Hex("F0 01 02 F7")), 0);
  const auto sent = devices->Sent("Synth");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].Long);
  EXPECT_EQ(test::ToHex(sent[0].Data), "90 3C 40");
  EXPECT_FALSE(sent[1].Long);
  EXPECT_EQ(test::ToHex(sent[1].Data), "C0 05");
  EXPECT_TRUE(sent[2].Long);
  EXPECT_EQ(test::ToHex(sent[2].Data), "F0 01 02 F7");
  EXPECT_EQ(out.Enable("Synth"), 0);
  EXPECT_EQ(devices->OpenCount("Synth"), 1);
  // A failed switch to an unknown name leaves the previous device closed.
  EXPECT_EQ(out.Enable("Nothing"), MMSYSERR_BADDEVICEID);
  EXPECT_FALSE(devices->IsOpen("Synth"));
}

std::vector<std::string> Names(const tMidiDeviceList& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d.Name);
  return names;
}

TEST_F(MidiPorts, PhysicalListsLeaveOutVirtualPorts) {
  using Names_ = std::vector<std::string>;
  EXPECT_EQ(Names(ListMidiInDevices(devices)), (Names_{"Keys", "Pads", "Jam", "Varnisk 1"}));
  // Inputs: only this system's own ports are left out.
  EXPECT_EQ(Names(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, devices)),
            (Names_{"Keys", "Pads", "Varnisk 1"}));
  // Outputs: every port of the driver's manufacturer.
  EXPECT_EQ(Names(ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, devices)),
            (Names_{"Synth"}));
}

TEST(MidiDeviceText, DescribeMidiDevice) {
  // The GUID is printed in braces with uppercase hex: the last eight bytes as a four-digit group,
  // then a twelve-digit group, so {9, 10, ...} starts 090A-0B0C.
  const tGUID name{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const tGUID other{0xAABBCCDD, 0, 0, {}};
  EXPECT_EQ(DescribeMidiDevice(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, name),
            "Orvanet n:{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(DescribeMidiDevice(ORVANET_MANUFACTURER_GUID, VARNISK_PRODUCT_GUID, name),
            "Varnisk n:{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(DescribeMidiDevice(ORVANET_MANUFACTURER_GUID, other, name),
            "Portavix: p:{AABBCCDD-0000-0000-0000-000000000000}, n:"
            "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(DescribeMidiDevice({}, {}, {}), "null");
  EXPECT_EQ(DescribeMidiDevice(other, {}, {}), "");
}

TEST(MidiDeviceText, MmsystemErrorText) {
  // Known codes map to fixed texts. Any code outside the table, as 21 or -1, gets the generic text
  // with the number appended.
  const std::pair<int, const char*> cases[] = {
      {0, "No error"},
      {1, "Unspecified Error"},
      {8, "Function isn't supported"},
      {12, "Handle being used on another thread"},
      {20, "Driver does not call DriverCallback"},
      {21, "Unspecified MMSYSTEM-error: 21"},
      {-1, "Unspecified MMSYSTEM-error: -1"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(MmsystemErrorText(code), text);
}

TEST(MidiDeviceText, GuidFromNameIsStable) {
  // The GUID depends only on the name: equal names give equal GUIDs, different names different
  // ones, and an empty name still gives a non-null GUID.
  EXPECT_EQ(GUIDFromName("Jam"), GUIDFromName("Jam"));
  EXPECT_NE(GUIDFromName("Jam"), GUIDFromName("Jam2"));
  EXPECT_FALSE(GUIDFromName("").IsNull());
}

// Where the machine has no sequencer, the ALSA layer has no devices and
// opening fails with a code.
TEST(AlsaMidiDevices, WithoutSequencerListsAreEmpty) {
  // Runs only where no ALSA sequencer is available.
  if (TAlsaSequencer::Available()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto alsa = std::make_shared<tAlsaMidiDevices>();
  EXPECT_TRUE(ListMidiInDevices(alsa).empty());
  EXPECT_TRUE(ListMidiOutDevices(alsa).empty());
  tMIDIPortIn in({}, alsa);
  EXPECT_EQ(in.Enable("Anything"), MMSYSERR_BADDEVICEID);
  tMIDIPortOut out(alsa);
  EXPECT_EQ(out.Enable("Anything"), MMSYSERR_BADDEVICEID);
  std::unique_ptr<tMidiOutHandle> handle;
  EXPECT_EQ(alsa->OpenOutput({"Anything", {}, 0x1000}, handle), MMSYSERR_BADDEVICEID);
  // A failed open leaves the handle empty.
  EXPECT_FALSE(handle);
}

} // namespace
} // namespace orvanet
