/*
 * Feeds what an input device delivers to the port's parser. Short messages arrive packed in 32
 * bits; SysEx arrives through a pool of buffers that Open hands to the handle before starting it,
 * closing again if any step fails. fShuttingDown makes callbacks return without parsing while
 * Close stops and drops the handle. Afterwards the parser is reset under fCritical, so no half
 * message carries into the next opening.
 */
#include "midi/MIDIPortIn.h"

#include "common/Diag.h"
#include "midi/MIDICommands.h"

#include <exception>
#include <string>

namespace orvanet {

tMIDIPortIn::tMIDIPortIn(tMIDIDataCallback data_cb, std::shared_ptr<tMidiDeviceLayer> layer)
    : tMIDIPort(std::move(layer)), fMIDIParser(std::move(data_cb)) {
  fSysexList.reserve(kSysexBuffers);
  for (size_t i = 0; i < kSysexBuffers; ++i)
    fSysexList.push_back(std::make_unique<tMIDISysex>(this, kSysexBufferSize));
}

tMIDIPortIn::~tMIDIPortIn() {
  Close();
}

tMidiDeviceList tMIDIPortIn::Devices() {
  return fLayer->InputDevices();
}

int tMIDIPortIn::Open(const tMidiDeviceEntry& device) {
  // Cleared before the handle exists, so callbacks from the new device are not ignored.
  fShuttingDown = false;
  int result = fLayer->OpenInput(device, *this, fMIDIHandle);
  if (result != MMSYSERR_NOERROR) return result;
  for (auto& buffer : fSysexList) {
    buffer->Requeue();
    result = fMIDIHandle->AddBuffer(buffer.get());
    if (result != MMSYSERR_NOERROR) {
      DebugOutput("midi-in addbuffer failed: " + std::to_string(result));
      Close();
      return result;
    }
  }
  result = fMIDIHandle->Start();
  if (result != MMSYSERR_NOERROR) Close();
  return result;
}

void tMIDIPortIn::Close() {
  fShuttingDown = true;
  if (fMIDIHandle) {
    fMIDIHandle->Stop();
    fMIDIHandle.reset(); // waits for a callback in progress
  }
  ClearPortName();
  std::lock_guard lock(fCritical);
  fMIDIParser.Reset();
}

void tMIDIPortIn::MidiInData(uint32_t message) {
  if (fShuttingDown) return;
  try {
    std::lock_guard lock(fCritical);
    // The status sits in the low byte, and its length says how many packed bytes to feed, low byte
    // first. For example, 0x00403C90 feeds 90 3C 40. A data byte, 0xF0 or 0xF7 in the low position
    // has length 0 and feeds nothing.
    const int length = MidiStatusLength(static_cast<uint8_t>(message));
    for (int i = 0; i < length; ++i) fMIDIParser.AddByte(static_cast<uint8_t>(message >> (8 * i)));
  } catch (const std::exception& e) {
    DebugOutput(std::string("exception in midi-in callback  -  ") + e.what());
  }
}

void tMIDIPortIn::MidiInLongData(tMIDISysex* buffer) {
  if (fShuttingDown) return;
  try {
    std::lock_guard lock(fCritical);
    // Only the bytes recorded in this buffer are fed; the parser joins SysEx that spans several
    // buffers.
    fMIDIParser.AddData(buffer->Data(), buffer->BytesRecorded());
  } catch (const std::exception& e) {
    DebugOutput(std::string("exception in midi-in callback  -  ") + e.what());
  }
}

} // namespace orvanet
