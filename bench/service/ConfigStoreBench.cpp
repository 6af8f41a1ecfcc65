// The configuration store: parsing and writing the text form of a large
// configuration, and one durable change (write, fsync, rename, directory fsync).
#include "service/ConfigFormat.h"
#include "service/ConfigStore.h"
#include "service/OrvanetConfig.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

using namespace orvanet;

namespace {

// `sessions` sessions with four remembered participants each, and as many manual entries.
TConfigKey MakeTree(int sessions) {
  // The tree is built through the configuration class in a memory store and returned as that
  // store's snapshot.
  TMemoryConfigStore store;
  TOrvanetConfig config(store, OrvanetKeyPath("Kervalis", "Orvanet"));
  config.ReadSettings();
  std::vector<tManualPeer> manual;
  for (int i = 0; i < sessions; ++i) {
    std::string name = "Session " + std::to_string(i);
    // Ports step by two per session: session 0 gets 5004, session 99 gets 5202.
    config.WriteSession(name, {name, uint32_t(5004 + 2 * i), true, "USB MIDI In", "USB MIDI Out"});
    std::vector<tPersistentPeer> peers;
    for (int p = 0; p < 4; ++p)
      peers.push_back({"{00000000-0000-4000-8000-" + std::to_string(100000000000 + i * 4 + p) + "}",
                       p == 0, "Peer " + std::to_string(p), 0});
    config.WriteSessionPeers(name, peers, {});
    manual.push_back({"{11111111-0000-4000-8000-" + std::to_string(100000000000 + i) + "}",
                      "Manual " + std::to_string(i), "10.0.0." + std::to_string(i % 250), 5004});
  }
  config.WriteManualPeers(manual);
  return store.Snapshot();
}

void BM_Serialize(benchmark::State& state) {
  TConfigKey tree = MakeTree(static_cast<int>(state.range(0)));
  // Only serialization is timed; the tree is built before the loop.
  for (auto _ : state) benchmark::DoNotOptimize(SerializeConfig(tree));
  state.counters["bytes"] = static_cast<double>(SerializeConfig(tree).size());
}
BENCHMARK(BM_Serialize)->Arg(10)->Arg(100);

void BM_Parse(benchmark::State& state) {
  // Each iteration parses into a fresh root and error, so nothing carries from one parse to the
  // next.
  std::string text = SerializeConfig(MakeTree(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    TConfigKey root;
    std::string error;
    benchmark::DoNotOptimize(ParseConfig(text, root, error));
  }
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(100);

// One setting changed and made durable, in a store of the given size.
void BM_DurableChange(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so dir holds the real directory
  // name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "orvanet-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // The store lives in this scope, so it is destroyed before remove_all deletes its directory.
    std::string path = dir + "/orvanet.conf";
    WriteFileAtomically(path, SerializeConfig(MakeTree(static_cast<int>(state.range(0)))));
    TFileConfigStore store(path, {});
    uint32_t n = 0;
    // ++n writes 1, 2, 3, a new value on every iteration.
    for (auto _ : state) store.WriteDWord({"Software", "Kervalis", "Orvanet"}, "Diagnostics", ++n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DurableChange)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
