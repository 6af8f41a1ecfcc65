#pragma once
// Turns a raw MIDI 1.0 byte stream into whole messages, handed one by one to a
// callback on the feeding thread before the feeding call returns. Holds no
// lock: the caller feeds one parser from one thread at a time.

#include "midi/ByteArray.h"
#include "midi/MIDIDataCallback.h"

#include <cstddef>
#include <cstdint>

namespace orvanet {

class tMIDIParser {
public:
  explicit tMIDIParser(tMIDIDataCallback data_cb = {});
  tMIDIParser(const tMIDIParser&) = delete;
  tMIDIParser& operator=(const tMIDIParser&) = delete;
  // Pending bytes are dropped without a callback.
  ~tMIDIParser() = default;

  // Back to idle: no message, no SysEx block, no running status. No callback.
  void Reset();

  void AddByte(uint8_t octet);
  void AddBytes(const tByteArray& data);
  void AddData(const uint8_t* data, size_t len);

  // The callback may be replaced while no byte is being fed.
  void SetDataCallback(tMIDIDataCallback data_cb) { FMidiDataCallback = std::move(data_cb); }

  bool InSysex() const { return FInSysex; }
  uint8_t RunningStatus() const { return FRunningStatus; }
  int32_t ExpectedOctets() const { return FExpectedOctets; }
  const tByteArray& Pending() const { return FMIDIData; }

private:
  void HandleByte(uint8_t octet, int& step);
  void Flush(bool error);
  void EmitSingle(bool error, uint8_t b);
  void AddSysexByte(uint8_t b);
  void AddMessageByte(int32_t count, uint8_t b);

  int32_t FExpectedOctets = 0;
  tByteArray FMIDIData;
  bool FInSysex = false;
  uint8_t FRunningStatus = 0;
  tMIDIDataCallback FMidiDataCallback;
  tByteArray fSingle; // reused for one-byte outputs
};

} // namespace orvanet
