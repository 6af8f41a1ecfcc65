#pragma once
// A physical MIDI output: messages of up to 3 bytes go out as short messages,
// longer ones (SysEx) as long messages.

#include "midi/ByteArray.h"
#include "midi/MIDIPort.h"

#include <memory>
#include <mutex>

namespace orvanet {

class tMIDIPortOut : public tMIDIPort {
public:
  // `layer` null: the process's device layer.
  explicit tMIDIPortOut(std::shared_ptr<tMidiDeviceLayer> layer = {});
  ~tMIDIPortOut() override;

  // 0 or an error code; nothing to do (closed, no data) is 0.
  int Send(const tByteArray& data);

private:
  tMidiDeviceList Devices() override;
  int Open(const tMidiDeviceEntry& device) override;
  void Close() override;

  std::mutex fLock; // the handle, between senders and Enable
  std::unique_ptr<tMidiOutHandle> fMIDIHandle;
};

} // namespace orvanet
