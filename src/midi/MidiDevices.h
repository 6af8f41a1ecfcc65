#pragma once
// The MIDI device layer: the machine's physical MIDI inputs and outputs, the
// one interface through which they are listed (MidiDeviceList.h) and opened,
// fed and closed (tMIDIPortIn, tMIDIPortOut), by the engine as by the service.
// The ALSA sequencer provides them in the service; an in-memory fake stands in
// for tests. Short messages are packed first byte
// lowest (0x00403C90 is 90 3C 40); SysEx travels in tMIDISysex buffers.

#include "midi/MIDISysex.h"
#include "midi/MidiGuid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvanet {

// Device-interface result codes.
enum : int {
  MMSYSERR_NOERROR = 0,
  MMSYSERR_ERROR = 1,
  MMSYSERR_BADDEVICEID = 2,
  MMSYSERR_NOTENABLED = 3,
  MMSYSERR_ALLOCATED = 4,
  MMSYSERR_INVALHANDLE = 5,
  MMSYSERR_NODRIVER = 6,
  MMSYSERR_NOMEM = 7,
  MMSYSERR_NOTSUPPORTED = 8,
  MMSYSERR_INVALPARAM = 11,
};

class tMidiInfo {
public:
  tGUID Manufacturer;
  tGUID Product;
  tGUID Name;
};

// One device of a list: its name and identifiers, and the layer's own key.
struct tMidiDeviceEntry {
  std::string Name;
  tMidiInfo Info;
  uint64_t Key = 0;
};
using tMidiDeviceList = std::vector<tMidiDeviceEntry>;

// Receives what an open input delivers, on a thread of the device layer.
class tMidiInSink {
public:
  virtual ~tMidiInSink() = default;
  // One short message.
  virtual void MidiInData(uint32_t message) = 0;
  // A queued buffer comes back holding BytesRecorded() bytes of SysEx; the
  // layer queues it again once this returns.
  virtual void MidiInLongData(tMIDISysex* buffer) = 0;
};

// An open input. Destroying it closes the device: once the destructor
// returns, the sink is never called again and no buffer is referenced.
class tMidiInHandle {
public:
  virtual ~tMidiInHandle() = default;
  // Queues a buffer for SysEx; the sink gets it back when it is full or a
  // block ended.
  virtual int AddBuffer(tMIDISysex* buffer) = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
};

// An open output; destroying it closes the device.
class tMidiOutHandle {
public:
  virtual ~tMidiOutHandle() = default;
  virtual int ShortMsg(uint32_t message) = 0;
  // Takes the block and frees it when the device is done with it.
  virtual int LongMsg(std::unique_ptr<tMIDISysex> block) = 0;
};

class tMidiDeviceLayer {
public:
  virtual ~tMidiDeviceLayer() = default;
  // The devices in device order; empty when the machine has no MIDI.
  virtual tMidiDeviceList InputDevices() = 0;
  virtual tMidiDeviceList OutputDevices() = 0;
  virtual int OpenInput(const tMidiDeviceEntry& device, tMidiInSink& sink,
                        std::unique_ptr<tMidiInHandle>& handle) = 0;
  virtual int OpenOutput(const tMidiDeviceEntry& device,
                         std::unique_ptr<tMidiOutHandle>& handle) = 0;
};

// The process's device layer on the ALSA sequencer, made on first use: the
// one that ports and lists given no layer use.
std::shared_ptr<tMidiDeviceLayer> MidiDeviceLayer();

// Packs 1 to 3 bytes into a short message, first byte lowest.
uint32_t PackShortMessage(const uint8_t* bytes, size_t length);

} // namespace orvanet
