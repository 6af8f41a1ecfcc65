// Feeds arbitrary bytes to the parser and the command-list utilities and checks
// the invariants their users rely on.
#include "midi/MIDICommands.h"
#include "midi/MIDIParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace orvanet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t total = 0;
  tMIDIParser parser([&](bool error, const tByteArray& d, uint8_t state) {
    if (d.empty()) std::abort();
    if (!error && state == 0 && d.size() == 1 && d[0] < 0x80)
      std::abort(); // a lone data byte is never a complete message
    total += d.size();
  });
  parser.AddData(data, size);
  if (total > size * 2 + 1) std::abort();

  tByteArray list(data, data + size);
  tByteArray command;
  tByteArray state;
  ReadDeltaTime(list);
  while (!list.empty()) {
    const size_t before = list.size();
    if (!ExtractCommand(list, command, state)) break;
    if (!IsCommandComplete(command) || list.size() >= before) std::abort();
  }
  return 0;
}
