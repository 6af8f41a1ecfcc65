// Parser throughput: channel messages with running status, and 64 KiB SysEx.
#include "midi/MIDIParser.h"

#include <benchmark/benchmark.h>

namespace {
using orvanet::tByteArray;
using orvanet::tMIDIParser;

// The parser is reused, so whatever state it holds after one pass is where the next pass begins;
// messages counts over all iterations.
void Run(benchmark::State& state, const tByteArray& stream) {
  size_t messages = 0;
  tMIDIParser parser([&](bool, const tByteArray& data, uint8_t) { messages += data.size() > 0; });
  for (auto _ : state) {
    parser.AddData(stream.data(), stream.size());
    benchmark::DoNotOptimize(messages);
  }
  // Bytes for the throughput figure are iterations times stream length, so 10 iterations of a
  // 65,537-byte stream count 655,370 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // kIsRate divides the total count by the elapsed time, giving messages per second.
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_RunningStatusNotes(benchmark::State& state) {
  // One full note-on, then data pairs with no status byte. The size stays odd, so the loop stops
  // at 65,537 bytes, and size % 128 keeps every note number a data byte.
  tByteArray stream{0x90, 0x3C, 0x40};
  while (stream.size() < 64 * 1024) {
    stream.push_back(static_cast<uint8_t>(stream.size() % 128));
    stream.push_back(0x40);
  }
  Run(state, stream);
}
BENCHMARK(BM_RunningStatusNotes);

void BM_Sysex64K(benchmark::State& state) {
  tByteArray stream{0xF0};
  while (stream.size() < 64 * 1024 - 1) stream.push_back(static_cast<uint8_t>(stream.size() % 128));
  stream.push_back(0xF7);
  Run(state, stream);
}
BENCHMARK(BM_Sysex64K);

// SysEx fed one byte at a time, as a byte-wise source would.
void BM_Sysex64KByteWise(benchmark::State& state) {
  tByteArray stream{0xF0};
  while (stream.size() < 64 * 1024 - 1) stream.push_back(static_cast<uint8_t>(stream.size() % 128));
  stream.push_back(0xF7);
  tMIDIParser parser([](bool, const tByteArray& data, uint8_t) { benchmark::DoNotOptimize(data); });
  for (auto _ : state)
    for (uint8_t b : stream) parser.AddByte(b);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Sysex64KByteWise);

} // namespace

BENCHMARK_MAIN();
