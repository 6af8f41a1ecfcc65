// Cost of one diagnostic message in the sink: below the configured level (a
// comparison), to the debugger output only, and to the debugger output and
// the diagnostic file (opened, written and closed per line). The debugger
// output is discarded so the figures show the sink, not the terminal.
#include "common/DiagSink.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <unistd.h>

using namespace orvanet;

namespace {

void Discard(std::string_view line) {
  benchmark::DoNotOptimize(line.data());
}

const std::string kMessage = " Received packet from peer, 24 bytes, sequence 4711";

void BM_BelowLevel(benchmark::State& state) {
  TDiagSink sink(DIAG_WARNING, {}, "Orvanet_1.0.0 (1)", {}, Discard);
  for (auto _ : state) sink.DiagOutput(DIAG_VERBOSE, kMessage);
}
BENCHMARK(BM_BelowLevel);

void BM_DebugOutputOnly(benchmark::State& state) {
  TDiagSink sink(DIAG_BLABBER, {}, "Orvanet_1.0.0 (1)", {}, Discard);
  for (auto _ : state) sink.DiagOutput(DIAG_VERBOSE, kMessage);
}
BENCHMARK(BM_DebugOutputOnly);

void BM_WithFile(benchmark::State& state) {
  char dir[] = "/tmp/orvanet-diagbench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string file = std::string(dir) + "/diag.log";
  {
    TDiagSink sink(DIAG_BLABBER, file, "Orvanet_1.0.0 (1)", {}, Discard);
    for (auto _ : state) sink.DiagOutput(DIAG_VERBOSE, kMessage);
  }
  ::unlink(file.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_WithFile);

} // namespace

BENCHMARK_MAIN();
