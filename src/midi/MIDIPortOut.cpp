/*
 * Sends bytes to an output device: up to three bytes as one packed short message, longer data as a
 * tMIDISysex block handed to the handle as a long message. fLock guards the handle, so Close
 * cannot remove it while Send is using it.
 */
#include "midi/MIDIPortOut.h"

#include "midi/MIDISysex.h"

namespace orvanet {

tMIDIPortOut::tMIDIPortOut(std::shared_ptr<tMidiDeviceLayer> layer) : tMIDIPort(std::move(layer)) {}

tMIDIPortOut::~tMIDIPortOut() {
  Close();
}

tMidiDeviceList tMIDIPortOut::Devices() {
  return fLayer->OutputDevices();
}

int tMIDIPortOut::Open(const tMidiDeviceEntry& device) {
  std::unique_ptr<tMidiOutHandle> handle;
  const int result = fLayer->OpenOutput(device, handle);
  if (result == MMSYSERR_NOERROR) {
    std::lock_guard lock(fLock);
    fMIDIHandle = std::move(handle);
  }
  return result;
}

void tMIDIPortOut::Close() {
  // The handle is moved out under fLock and destroyed after the lock is released.
  std::unique_ptr<tMidiOutHandle> handle;
  {
    std::lock_guard lock(fLock);
    handle = std::move(fMIDIHandle);
  }
  handle.reset();
  ClearPortName();
}

int tMIDIPortOut::Send(const tByteArray& data) {
  std::lock_guard lock(fLock);
  // A closed port or empty data sends nothing and returns 0.
  if (!fMIDIHandle || data.empty()) return MMSYSERR_NOERROR;
  if (data.size() > 3) {
    auto block = std::make_unique<tMIDISysex>(this, data);
    // An error recorded while building the block becomes the send's result.
    if (block->fError != 0) return static_cast<int>(block->fError);
    return fMIDIHandle->LongMsg(std::move(block));
  }
  return fMIDIHandle->ShortMsg(PackShortMessage(data.data(), data.size()));
}

} // namespace orvanet
