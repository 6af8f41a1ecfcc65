#pragma once
// A physical MIDI input. What the device delivers is fed to the port's parser
// under the port's lock, on the device layer's thread; SysEx of any length
// arrives whole at the parser's callback, joined from the input buffers.

#include "midi/MIDIParser.h"
#include "midi/MIDIPort.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanet {

class tMIDIPortIn : public tMIDIPort, private tMidiInSink {
public:
  static constexpr size_t kSysexBuffers = 128;
  static constexpr size_t kSysexBufferSize = 2048;

  // `layer` null: the process's device layer.
  explicit tMIDIPortIn(tMIDIDataCallback data_cb, std::shared_ptr<tMidiDeviceLayer> layer = {});
  // Closes first; no callback after it returns.
  ~tMIDIPortIn() override;

private:
  tMidiDeviceList Devices() override;
  int Open(const tMidiDeviceEntry& device) override;
  void Close() override;
  void MidiInData(uint32_t message) override;
  void MidiInLongData(tMIDISysex* buffer) override;

  tMIDIParser fMIDIParser;
  std::atomic<bool> fShuttingDown{false};
  std::unique_ptr<tMidiInHandle> fMIDIHandle;
  std::vector<std::unique_ptr<tMIDISysex>> fSysexList;
  std::mutex fCritical;
};

} // namespace orvanet
