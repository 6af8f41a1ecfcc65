// Control channel figures: the round-trip time of a small call from a client
// to a server serving on its message loop (p50, p99), and the rate at which
// the server's notifications reach 4 connected clients.
//
//   control_bench [calls] [notifications per client]
#include "control/Call.h"
#include "control/ControlCalls.h"
#include "platform/MessageLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvanet;
using Clock = std::chrono::steady_clock;

namespace {
// Converts a steady-clock duration to fractional microseconds, so sub-microsecond parts survive in
// the percentiles.
double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Runs a pipe server on its own message loop thread. Every call is answered by decoding a
// SessionPortSet and encoding a SessionPortChanged with the same session and port. If decoding
// fails, the result stays empty.
struct tServerThread {
  TMessageLoop loop;
  std::unique_ptr<TPipeServer> server;
  std::thread thread;
  explicit tServerThread(const std::string& name) {
    server = std::make_unique<TPipeServer>(&loop);
    server->SetPipeName(name);
    server->SetOnPipeCall([](tPipeHandle, uint32_t, tPipeStream& params, tPipeStream& res, TCall&) {
      ctl::SessionPortSet call;
      if (Decode(params, call)) Encode(ctl::SessionPortChanged{call.Session, call.Port}, res);
    });
    if (!server->SetActive(true)) {
      std::fprintf(stderr, "cannot listen on %s\n", name.c_str());
      std::exit(1);
    }
    // The loop thread starts only after the server listens, so an exit on a failed SetActive
    // leaves no running thread behind.
    thread = std::thread([this] { loop.Run(); });
  }
  // The server is destroyed while the loop thread still runs. Only then is the loop told to quit,
  // and join waits for Run to return.
  ~tServerThread() {
    server.reset();
    loop.Quit();
    thread.join();
  }
};

void CallRoundTrip(const std::string& name, int calls) {
  tServerThread s(name);
  TPipeClient client(nullptr);
  client.SetPipeName(name);
  if (!client.Connect(5000)) {
    std::fprintf(stderr, "cannot connect\n");
    std::exit(1);
  }
  ctl::SessionPortSet call{"Session 1", 5004};
  std::vector<double> times;
  times.reserve(calls);
  // The first tenth are warm-up calls and are not recorded. For example, with 20000 calls, i runs
  // from -2000, so 2000 calls are discarded and 20000 are timed. With fewer than 10 calls, there
  // is no warm-up.
  for (int i = -calls / 10; i < calls; ++i) { // the first tenth warms up
    tPipeStream res;
    auto start = Clock::now();
    if (CallService(client, call, 5000, &res) != pcrSuccess) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    if (i >= 0) times.push_back(Micros(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  // Nearest rank on the sorted times. With 20000 samples, q 0.99 picks index 19800. The min keeps
  // q 1.0 inside the vector.
  auto at = [&](double q) { return times[std::min(times.size() - 1, size_t(q * times.size()))]; };
  std::printf("call round trip (%d calls, %zu-byte parameters): p50 %.1f us, p99 %.1f us, "
              "max %.1f us\n",
              calls, Encode(call).Size(), at(0.50), at(0.99), times.back());
}

// Each of the four clients counts its notifications into one shared counter under the lock. The
// callback that brings the total to kClients * perClient wakes the waiting main thread.
void NotificationRate(const std::string& name, int perClient) {
  constexpr int kClients = 4;
  tServerThread s(name);
  std::mutex lock;
  std::condition_variable done;
  int received = 0;
  std::vector<std::unique_ptr<TPipeClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = std::make_unique<TPipeClient>(nullptr);
    client->SetPipeName(name);
    client->SetOnPipeNotify([&](tPipeHandle, uint32_t cmd, tPipeStream& params) {
      // Each notification is decoded with an empty visitor, so the decode cost is part of the
      // figure.
      VisitNotification(cmd, params, [](const auto&) {});
      std::lock_guard guard(lock);
      if (++received == kClients * perClient) done.notify_all();
    });
    if (!client->Connect(5000)) {
      std::fprintf(stderr, "cannot connect\n");
      std::exit(1);
    }
    clients.push_back(std::move(client));
  }
  // Sending starts only once the server lists all four clients, so every notification can reach
  // each of them and the expected total can be met.
  while (s.server->ClientCount() < kClients)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  ctl::ParticipantLatency note{"Session 1", "{00000000-0000-0000-0000-000000000001}", 3};
  auto start = Clock::now();
  for (int i = 0; i < perClient; ++i) {
    note.Latency = i;
    NotifyAll(*s.server, note);
    // The server cuts off a client with more than 1 MiB waiting: stay well below.
    while (s.server->PendingWrites() > 256 * 1024) std::this_thread::yield();
  }
  std::unique_lock guard(lock);
  // The predicate covers the case where all notifications arrived before the wait began.
  done.wait(guard, [&] { return received == kClients * perClient; });
  // Time runs from the first send to the last delivery. For example, 200000 deliveries in 2 s
  // print 100000 per second and 25000 per client.
  double seconds = Micros(Clock::now() - start) / 1e6;
  std::printf("notifications to %d clients: %d delivered in %.3f s = %.0f per second "
              "(%.0f per client per second)\n",
              kClients, kClients * perClient, seconds, kClients * perClient / seconds,
              perClient / seconds);
}
} // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  int notifications = argc > 2 ? std::atoi(argv[2]) : 50000;
  // The process id keeps runs on one machine apart. Each test gets its own suffixed pipe name
  // because each builds a new server.
  std::string name = "orvbench-" + std::to_string(::getpid());
  CallRoundTrip(name + "-c", calls);
  NotificationRate(name + "-n", notifications);
  return 0;
}
