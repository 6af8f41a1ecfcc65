#include "midi/MIDIParser.h"

#include "common/Diag.h"
#include "midi/MIDICommands.h"

#include <algorithm>
#include <exception>
#include <string>

namespace orvanet {
namespace {
// Marks the end of a SysEx block that was cut off: hand it on as a fragment.
constexpr uint8_t kAbortSysex = 0xFF;
} // namespace

tMIDIParser::tMIDIParser(tMIDIDataCallback data_cb) : FMidiDataCallback(std::move(data_cb)) {
  fSingle.reserve(1);
}

void tMIDIParser::Reset() {
  FInSysex = false;
  FRunningStatus = 0;
  FMIDIData.clear();
  FExpectedOctets = 0;
}

void tMIDIParser::AddBytes(const tByteArray& data) {
  AddData(data.data(), data.size());
}

void tMIDIParser::AddData(const uint8_t* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (FInSysex && data[i] < 0x80) {
      // The body of a SysEx block: take the whole run of data bytes at once.
      const uint8_t* end = std::find_if(data + i, data + len, [](uint8_t b) { return b >= 0x80; });
      try {
        FMIDIData.insert(FMIDIData.end(), data + i, end);
      } catch (const std::exception& e) {
        DebugOutput(std::string("exception in add byte: 9   -   ") + e.what());
      }
      i = static_cast<size_t>(end - data);
      continue;
    }
    AddByte(data[i++]);
  }
}

void tMIDIParser::AddByte(uint8_t octet) {
  int step = 0;
  try {
    HandleByte(octet, step);
  } catch (const std::exception& e) {
    DebugOutput("exception in add byte: " + std::to_string(step) + "   -   " + e.what());
  }
}

void tMIDIParser::HandleByte(uint8_t octet, int& step) {
  if (octet >= 0xF8) {
    step = 1;
    EmitSingle(false, octet);
    return;
  }
  if (octet >= 0x80 && octet <= 0xEF) {
    step = 2;
    if (FInSysex) {
      FInSysex = false;
      AddSysexByte(kAbortSysex);
    }
    step = 3;
    Flush(true);
    step = 4;
    FRunningStatus = octet;
    AddMessageByte(MidiStatusLength(octet), octet);
    return;
  }
  if (octet < 0x80) {
    step = 5;
    if (FInSysex)
      AddSysexByte(octet);
    else if (FExpectedOctets <= 0)
      EmitSingle(true, octet);
    else
      AddMessageByte(-1, octet);
    return;
  }
  // 0xF0-0xF7
  step = 6;
  if (FInSysex) {
    FInSysex = false;
    AddSysexByte(0xF7);
    if (octet == 0xF7) return;
  }
  step = 7;
  Flush(true);
  FRunningStatus = 0;
  FExpectedOctets = 0;
  step = 8;
  switch (octet) {
  case 0xF0:
    FInSysex = true;
    AddSysexByte(0xF0);
    break;
  case 0xF1:
  case 0xF3:
    AddMessageByte(2, octet);
    break;
  case 0xF2:
    AddMessageByte(3, octet);
    break;
  case 0xF7:
    EmitSingle(true, 0xF7);
    break;
  default: // 0xF4-0xF6: complete at once
    AddMessageByte(1, octet);
    break;
  }
}

void tMIDIParser::Flush(bool error) {
  if (FMIDIData.empty()) return;
  const uint8_t runningState =
      FRunningStatus != 0 && FMIDIData.front() < 0x80 ? FRunningStatus : uint8_t{0};
  if (FMidiDataCallback) {
    // Emptied even when the callback throws, so a failing receiver cannot make
    // the parser hand the same bytes on twice.
    struct Clear {
      tByteArray& data;
      ~Clear() { data.clear(); }
    } clear{FMIDIData};
    FMidiDataCallback(error, FMIDIData, runningState);
  } else {
    FMIDIData.clear();
  }
}

void tMIDIParser::EmitSingle(bool error, uint8_t b) {
  if (!FMidiDataCallback) return;
  fSingle.assign(1, b);
  FMidiDataCallback(error, fSingle, 0);
}

void tMIDIParser::AddSysexByte(uint8_t b) {
  if (b == kAbortSysex) {
    Flush(true);
    return;
  }
  FMIDIData.push_back(b);
  if (b == 0xF7) Flush(false);
}

void tMIDIParser::AddMessageByte(int32_t count, uint8_t b) {
  if (count >= 0) FExpectedOctets = count;
  FMIDIData.push_back(b);
  if (static_cast<int32_t>(FMIDIData.size()) >= FExpectedOctets) {
    // What the next message needs is settled before the callback runs, so a
    // receiver that throws does not leave the parser expecting too much.
    FExpectedOctets = FRunningStatus != 0 ? MidiStatusLength(FRunningStatus) - 1 : 0;
    Flush(false);
  }
}

} // namespace orvanet
