/*
 * Tests the pipe server and client end to end over the same local sockets the raw client reaches.
 * The PipeTransport fixture starts a TPipeServer on a tLoopThread in SetUp and records its
 * connect, disconnect, notify and data callbacks in a shared tRecorder. Connect hands out
 * TPipeClients that the server has already taken in. Each test installs its own handlers, drives
 * calls, notifications and writes from both ends, and waits on recorders instead of sleeping, so
 * order across threads is checked through event counts. Raw clients send hand-built frames to
 * probe parsing, refusals and limits, Restart applies other limits, and HasLine waits for
 * diagnostic text.
 */
#include "PipeTestSupport.h"
#include "common/Language.h"
#include "control/Call.h"
#include "control/ControlCalls.h"
#include "control/PipeClient.h"
#include "control/PipeException.h"
#include "control/PipeMessage.h"
#include "control/PipeServer.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace orvanet;
using namespace orvanet::test;

namespace {
// Builds a stream of one four-byte DWord. DWordStream(5) is the parameter the call handler reads
// back. Pre-filled with 0xDEAD, it also serves as a result stream, and the size check after the
// call shows the answer replaced that content rather than being appended to it.
tPipeStream DWordStream(uint32_t value) {
  tPipeStream s;
  s.WriteDWord(value);
  return s;
}

// Byte i is i*7 truncated to eight bits, so the bytes run 0, 7, 14, ..., 252, then 3 at i = 37. A
// message that arrives cut short, reordered or mixed with another then fails the byte-wise
// comparison.
tPipeStream Filled(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return tPipeStream(bytes);
}

// A server on its own message loop, recording what its handlers see.
class PipeTransport : public ::testing::Test {
protected:
  // Every handler is installed before SetActive, because connections can be taken in as soon as
  // the server listens. ASSERT_TRUE inside SetUp stops the test if the name cannot be bound.
  void SetUp() override {
    server->SetPipeName(name);
    // The handle is stored before the event is recorded, so a test that has waited for "connect"
    // reads the newest client's handle in lastClient.
    server->SetOnPipeConnect([this](tPipeHandle p) {
      lastClient = p;
      events.Add("connect");
    });
    server->SetOnPipeDisconnect(
        [this](tPipeHandle p) { events.Add("disconnect " + std::to_string(p)); });
    // Records the command and parameter size, for example "notify 9 4" for one DWord. lastBody is
    // copied before Add, so a waiter that sees the event also sees the body.
    server->SetOnPipeNotify([this](tPipeHandle, uint32_t cmd, tPipeStream& params) {
      lastBody = params.Bytes();
      events.Add("notify " + std::to_string(cmd) + " " + std::to_string(params.Size()));
    });
    server->SetOnPipeMessage([this](tPipeHandle, tPipeStream& s) {
      events.Add("data " + std::string(s.Bytes().begin(), s.Bytes().end()));
    });
    // Diagnostics go to their own recorder, so tests can search the text without it mixing with
    // the transport events.
    server->SetDiagOutput([this](DiagLevel, const std::string& text) { diag.Add(text); });
    ASSERT_TRUE(server->SetActive(true));
  }

  // A connected client whose connection the server has taken in.
  std::unique_ptr<TPipeClient> Connect() {
    auto client = std::make_unique<TPipeClient>(nullptr);
    client->SetPipeName(name);
    // Counting first makes the wait cover exactly this connection. With two clients already
    // connected, it waits for a third "connect" rather than matching an earlier one.
    size_t before = events.Count("connect");
    EXPECT_TRUE(client->Connect(5000));
    EXPECT_TRUE(events.WaitForEvent("connect", before + 1));
    return client;
  }

  // Members are destroyed in reverse order, so the server, declared last, is gone before this
  // thread quits its loop and joins.
  tLoopThread loop;
  tRecorder events;
  tRecorder diag;
  // Atomic because the connect handler writes it on the loop thread while the test thread reads
  // it.
  std::atomic<tPipeHandle> lastClient{INVALID_PIPE_HANDLE};
  std::vector<uint8_t> lastBody; // written on the loop thread before the event is recorded
  std::string name = UniquePipeName("t");
  // The server is bound to the fixture's loop, so handlers it does not run directly run on
  // loop.Id(), which is checked after the calls.
  std::unique_ptr<TPipeServer> server = std::make_unique<TPipeServer>(&loop.Loop());
};
} // namespace

TEST_F(PipeTransport, CallsNotificationsAndDataBothWays) {
  std::thread::id handlerThread;
  // The answer mixes parameter, command and call sequence: 5 + 7 + seq*1000 gives 12, 1012 and
  // 2012 for the three calls. This checks parameter routing and the client's call numbering in one
  // value.
  server->SetOnPipeCall(
      [&](tPipeHandle, uint32_t cmd, tPipeStream& params, tPipeStream& res, TCall& call) {
        handlerThread = std::this_thread::get_id();
        uint32_t x = 0;
        params.ReadDWord(x);
        res.WriteDWord(x + cmd + call.Sequence() * 1000);
      });
  auto client = Connect();
  tPipeHandle pipe = lastClient;
  EXPECT_EQ(server->ClientCount(), 1u);
  EXPECT_EQ(server->GetClient(0), pipe);

  for (uint32_t seq = 0; seq < 3; ++seq) {
    tPipeStream params = DWordStream(5), res = DWordStream(0xDEAD);
    ASSERT_EQ(client->Call(7, &params, &res, 10000), pcrSuccess);
    uint32_t answer = 0;
    EXPECT_TRUE(res.ReadDWord(answer));
    EXPECT_EQ(answer, 12 + seq * 1000); // the client numbers its calls from 0
    EXPECT_EQ(res.Size(), 4u);
  }
  // Written on the loop thread and read here only after the calls have returned.
  EXPECT_EQ(handlerThread, loop.Id());

  tPipeStream params = DWordStream(1);
  EXPECT_TRUE(client->Notify(9, &params));
  EXPECT_TRUE(client->Write("hello", 5));
  EXPECT_TRUE(events.WaitForEvent("notify 9 4"));
  EXPECT_TRUE(events.WaitForEvent("data hello"));

  tRecorder clientEvents;
  client->SetOnPipeNotify([&](tPipeHandle, uint32_t cmd, tPipeStream& p) {
    uint32_t v = 0;
    p.ReadDWord(v);
    clientEvents.Add(std::to_string(cmd) + ":" + std::to_string(v));
  });
  client->SetOnPipeMessage([&](tPipeHandle, tPipeStream& s) {
    clientEvents.Add("data " + std::string(s.Bytes().begin(), s.Bytes().end()));
  });
  client->SetOnPipeCall([&](tPipeHandle, uint32_t cmd, tPipeStream&, tPipeStream& res, TCall&) {
    res.WriteDWord(cmd * 2);
  });
  // Two hundred notifications are queued before the raw write. The test expects all of them, in
  // order, ahead of "data raw", which makes 201 client events.
  for (uint32_t i = 0; i < 200; ++i) {
    tPipeStream p = DWordStream(i);
    ASSERT_TRUE(server->Notify(pipe, 11, &p));
  }
  // Installed only after the notifications, and filtered to this pipe. The only sent size awaited
  // is that of the write below.
  server->SetOnPipeSent([&](tPipeHandle p, uint32_t size) {
    if (p == pipe) events.Add("sent " + std::to_string(size));
  });
  EXPECT_TRUE(server->Write(pipe, "raw", 3));
  EXPECT_TRUE(clientEvents.WaitForEvent("data raw"));
  // 7 is the 3 payload bytes plus a 4-byte message kind.
  EXPECT_TRUE(events.WaitForEvent("sent 7")); // the whole message, header included
  auto received = clientEvents.Events();
  ASSERT_EQ(received.size(), 201u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(received[i], "11:" + std::to_string(i));

  tPipeStream res;
  // A server-to-client call without parameters. The client handler doubles the command, so 21
  // comes back as 42.
  EXPECT_EQ(server->Call(pipe, 21, nullptr, &res, 10000), pcrSuccess);
  uint32_t doubled = 0;
  EXPECT_TRUE(res.ReadDWord(doubled));
  EXPECT_EQ(doubled, 42u);

  // Destroying the client closes its end. The server then reports the same handle as disconnected
  // and drops it from its count.
  client.reset();
  EXPECT_TRUE(events.WaitForEvent("disconnect " + std::to_string(pipe)));
  EXPECT_EQ(server->ClientCount(), 0u);
}

TEST_F(PipeTransport, CallWithoutHandlerIsAbortedAtOnce) {
  auto client = Connect();
  // Were it not aborted, the wait would end only by the time-out, with code 2.
  EXPECT_EQ(client->Call(3, nullptr, nullptr, 600000), pcrAborted);
  EXPECT_EQ(server->Call(lastClient, 3, nullptr, nullptr, 600000), pcrAborted);
  // The aborted call leaves no entry behind.
  EXPECT_EQ(client->PendingCalls(), 0u);
}

TEST_F(PipeTransport, LateReturnIsDropped) {
  std::mutex lock;
  std::shared_ptr<TCall> deferred;
  // Command 1 is deferred under the lock because the test thread reads `deferred` later. Any other
  // command answers at once.
  server->SetOnPipeCall(
      [&](tPipeHandle, uint32_t cmd, tPipeStream&, tPipeStream& res, TCall& call) {
        if (cmd == 1) {
          res.WriteString("late");
          std::lock_guard guard(lock);
          deferred = call.Defer();
          events.Add("deferred");
        } else {
          res.WriteString("fresh");
        }
      });
  auto client = Connect();
  tPipeStream res;
  // The 100 ms time-out expires while the call is deferred, so the caller gets pcrTimeout and
  // keeps an empty res.
  EXPECT_EQ(client->Call(1, nullptr, &res, 100), pcrTimeout);
  ASSERT_TRUE(events.WaitForEvent("deferred"));
  {
    std::lock_guard guard(lock);
    // Completing under the lock also keeps the handler from reassigning `deferred` meanwhile.
    deferred->Complete(); // arrives after the time-out
    deferred->Complete(); // and only once
  }
  // Three fresh calls must each get "fresh". A late answer matched to a newer call would show up
  // here as "late".
  for (int i = 0; i < 3; ++i) {
    tPipeStream fresh;
    ASSERT_EQ(client->Call(2, nullptr, &fresh, 10000), pcrSuccess);
    std::string text;
    EXPECT_TRUE(fresh.ReadString(text));
    EXPECT_EQ(text, "fresh");
  }
  EXPECT_EQ(res.Size(), 0u); // the late result never reached the timed-out caller's stream
  EXPECT_EQ(client->PendingCalls(), 0u);
}

TEST_F(PipeTransport, StoppingTheServerAbortsAWaitingCall) {
  std::shared_ptr<TCall> kept;
  server->SetOnPipeCall([&](tPipeHandle, uint32_t, tPipeStream&, tPipeStream&, TCall& call) {
    // A deferred call that is never completed keeps the client's call waiting, so only the
    // server's stop can end it.
    kept = call.Defer(); // never answered
    events.Add("call");
  });
  tRecorder clientEvents;
  auto client = Connect();
  client->SetOnPipeDisconnect([&](tPipeHandle p) { clientEvents.Add(std::to_string(p)); });
  // Runs on its own thread with a ten-minute time-out, so `waiting` can only finish early through
  // an abort.
  auto waiting =
      std::async(std::launch::async, [&] { return client->Call(5, nullptr, nullptr, 600000); });
  ASSERT_TRUE(events.WaitForEvent("call"));
  // Stopping succeeds even with a call held by a handler.
  EXPECT_TRUE(server->SetActive(false));
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(waiting.get(), pcrAborted);
  EXPECT_TRUE(clientEvents.WaitForEvent("0")); // the invalid handle
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(events.Count("disconnect " + std::to_string(lastClient)), 0u); // not while stopping
  // `kept` is captured by value, so the TCall lives until the posted task runs on the loop after
  // its caller has gone.
  loop.Loop().Post([kept] { kept->Complete(); }); // the caller is gone: nothing happens
  // The name is free again, and the client comes back.
  EXPECT_TRUE(server->SetActive(true));
  // The same client object reconnects once the server listens again.
  EXPECT_TRUE(client->Connect(5000));
}

TEST_F(PipeTransport, LongMessagesArriveWhole) {
  tRecorder clientEvents;
  std::vector<uint8_t> got;
  auto client = Connect();
  tPipeStream big = Filled(100000); // the client's side has no limit
  EXPECT_TRUE(client->Notify(8, &big));
  // The size in the event checks the length. The byte comparison then relies on lastBody being set
  // before the event was recorded.
  ASSERT_TRUE(events.WaitForEvent("notify 8 100000"));
  EXPECT_EQ(lastBody, big.Bytes());

  client->SetOnPipeNotify([&](tPipeHandle, uint32_t, tPipeStream& p) {
    got = p.Bytes();
    clientEvents.Add("notify");
  });
  tPipeStream max = Filled(65535);
  // 65535 bytes is the largest server-side payload. ServerSizeLimits shows that 65536 is refused.
  EXPECT_TRUE(server->Notify(lastClient, 8, &max));
  ASSERT_TRUE(clientEvents.WaitForEvent("notify"));
  EXPECT_EQ(got, max.Bytes());
}

TEST_F(PipeTransport, ServerSizeLimits) {
  tRecorder clientEvents;
  auto client = Connect();
  client->SetOnPipeMessage(
      [&](tPipeHandle, tPipeStream& s) { clientEvents.Add(std::to_string(s.Size())); });
  std::vector<uint8_t> bytes(65536, 0x5A);
  tPipeHandle pipe = lastClient;
  // One byte past the limit is refused at once, with nothing sent.
  EXPECT_FALSE(server->Write(pipe, bytes.data(), 65536));
  EXPECT_TRUE(server->Write(pipe, bytes.data(), 65535));
  EXPECT_TRUE(clientEvents.WaitForEvent("65535"));
  tPipeStream over = Filled(65536);
  EXPECT_FALSE(server->Notify(pipe, 1, &over));
  // An oversized call is reported as pcrNotConnected, the same code as for an unknown handle
  // below.
  EXPECT_EQ(server->Call(pipe, 1, &over, nullptr, 1000), pcrNotConnected);
  // pipe + 1000 is a handle no client has.
  EXPECT_FALSE(server->Write(pipe + 1000, bytes.data(), 1));
  EXPECT_EQ(server->Call(pipe + 1000, 1, nullptr, nullptr, 1000), pcrNotConnected);
  EXPECT_TRUE(server->Broadcast(bytes.data(), 10));
  EXPECT_TRUE(clientEvents.WaitForEvent("10"));
  EXPECT_FALSE(server->Broadcast(bytes.data(), 65536));
  // Only the two accepted writes reached the client, so each refused send left nothing on the
  // wire.
  EXPECT_EQ(clientEvents.Events(), (std::vector<std::string>{"65535", "10"}));
}

TEST_F(PipeTransport, PropertyRules) {
  // Fails the test if no EPipeException is thrown, and otherwise compares its message text
  // exactly.
  auto expectThrow = [](auto f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectThrow([&] { server->SetPipeName("other"); },
              "Cannot change property while server is active!");
  // 64 characters is one too many. The test further down shows that 63 are accepted.
  expectThrow([&] { server->SetPipeName(std::string(64, 'x')); }, "Invalid pipe name specified!");
  auto client = Connect();
  expectThrow([&] { client->SetPipeName("other"); },
              "Cannot change property when client is connected!");
  expectThrow([&] { client->SetServerName("elsewhere"); },
              "Cannot change property when client is connected!");
  // A client that has never connected may still have its name checked. An empty name and a
  // backslash are both rejected.
  TPipeClient idle(nullptr);
  expectThrow([&] { idle.SetPipeName(""); }, "Invalid pipe name specified!");
  expectThrow([&] { idle.SetPipeName("a\\b"); }, "Invalid pipe name specified!");

  // The longest name serves.
  std::string longest = name + std::string(63 - name.size(), 'L');
  // `longest` is the unique name padded with 'L' to 63 characters. A second server on it, without
  // a loop, must listen and accept a client.
  TPipeServer other(nullptr);
  other.SetPipeName(longest);
  ASSERT_TRUE(other.SetActive(true));
  idle.SetPipeName(longest);
  EXPECT_TRUE(idle.Connect(5000));
}

TEST_F(PipeTransport, ConnectFailsWithoutServer) {
  TPipeClient client(nullptr);
  client.SetPipeName(UniquePipeName("none"));
  // With no server on this name, a 200 ms connect fails, and every send afterwards reports not
  // connected.
  EXPECT_FALSE(client.Connect(200));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Call(0, nullptr, nullptr, 1000), pcrNotConnected);
  EXPECT_FALSE(client.Notify(0, nullptr));
  EXPECT_FALSE(client.Write("x", 1));

  TPipeClient remote(nullptr);
  remote.SetPipeName(name);
  // An unknown server name fails, while "." reaches the local server.
  remote.SetServerName("no-such-host.example");
  EXPECT_FALSE(remote.Connect(200));
  remote.SetServerName(".");
  EXPECT_TRUE(remote.Connect(5000));
}

TEST_F(PipeTransport, SecondServerOnTheSameNameFails) {
  tRecorder errors;
  TPipeServer second(nullptr);
  second.SetPipeName(name);
  // Errors are sorted by context, so a worker error cannot be mistaken for the listener's.
  second.SetOnPipeError([&](tPipeHandle, TPipeContext context, int error) {
    errors.Add(context == pcListener ? "listener " + std::to_string(error) : "worker");
  });
  second.SetDiagOutput([](DiagLevel, const std::string&) {});
  // The name is held by the fixture's server. Activation fails, and the listener reports
  // EADDRINUSE.
  EXPECT_FALSE(second.SetActive(true));
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(errors.WaitForEvent("listener " + std::to_string(EADDRINUSE)));
}

TEST_F(PipeTransport, ClientEventsOnItsLoopWhenNotDirect) {
  tRecorder clientEvents;
  tLoopThread clientLoop;
  TPipeClient client(&clientLoop.Loop());
  // Direct mode is on by default even with a loop given. Switching it off is what moves events
  // onto that loop.
  EXPECT_TRUE(client.DirectMode());
  client.SetDirectMode(false);
  client.SetPipeName(name);
  client.SetOnPipeNotify([&](tPipeHandle, uint32_t, tPipeStream&) {
    // Records which thread delivered the notification, so "on loop" proves delivery through
    // clientLoop.
    clientEvents.Add(std::this_thread::get_id() == clientLoop.Id() ? "on loop" : "elsewhere");
  });
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(events.WaitForEvent("connect"));
  EXPECT_TRUE(server->Notify(lastClient, 1, nullptr));
  EXPECT_TRUE(clientEvents.WaitForEvent("on loop"));
}

TEST_F(PipeTransport, ClientThatStopsReadingIsDisconnected) {
  // A raw client that never reads, so everything sent to it stays with the server.
  tRawClient reader(name);
  ASSERT_TRUE(reader.Connected());
  ASSERT_TRUE(events.WaitForEvent("connect"));
  tPipeHandle pipe = lastClient;
  tPipeStream chunk = Filled(60000);
  // The loop ends either when Notify refuses or after 10000 sends. The count must be large enough
  // to fill the queue yet below 10000.
  int sent = 0;
  while (server->Notify(pipe, 1, &chunk) && sent < 10000) ++sent;
  // About 1 MiB fits the queue, plus what the socket buffers hold.
  EXPECT_GE(sent, int(PIPE_MAX_PENDING_WRITES / (60000 + PIPE_MESSAGE_OVERHEAD)));
  EXPECT_LT(sent, 10000);
  EXPECT_TRUE(events.WaitForEvent("disconnect " + std::to_string(pipe)));
  // The diagnostic line must name the pending-write bound in bytes.
  const std::string limit = "more than " + std::to_string(PIPE_MAX_PENDING_WRITES) + " bytes";
  EXPECT_TRUE(diag.WaitFor([&](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(limit) != std::string::npos; });
  }));
  EXPECT_EQ(server->ClientCount(), 0u);
}

TEST_F(PipeTransport, BadInputIsIgnored) {
  tRecorder calls;
  // Records command and parameter size, and answers the word 0xBEEF, which goes out as EF BE.
  server->SetOnPipeCall(
      [&](tPipeHandle, uint32_t cmd, tPipeStream& params, tPipeStream& res, TCall&) {
        calls.Add(std::to_string(cmd) + "/" + std::to_string(params.Size()));
        res.WriteWord(0xBEEF);
      });
  tRawClient raw(name);
  ASSERT_TRUE(raw.Connected());
  // Each malformed frame, or return or failure for an unknown call, must be dropped without
  // reaching a handler and without closing the connection.
  const std::vector<std::vector<uint8_t>> junk = {
      {0x01, 0x00, 0x00},                               // shorter than a kind
      {0x09, 0x00, 0x00, 0x00, 0x01},                   // unknown kind
      {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}, // call without sequence
      {0x04, 0x00, 0x00, 0x00, 0x07},                   // notify without command id
      {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
       0xAA},                                                                   // no such call
      {0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}, // no such call
  };
  for (const auto& message : junk) ASSERT_TRUE(raw.Send(message));
  // A valid call, command 3 with sequence 77, sent after the junk. Its answer proves the
  // connection still works.
  ASSERT_TRUE(raw.Send(MakePipeMessage(pmkCall, 3, 77, std::vector<uint8_t>{1, 2})));
  auto answer = raw.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, MakePipeMessage(pmkReturn, 3, 77, std::vector<uint8_t>{0xEF, 0xBE}));
  // Only the valid call reached the handler, with its 2 parameter bytes.
  EXPECT_EQ(calls.Events(), std::vector<std::string>{"3/2"});
  // The notify lacking a command id was not delivered as command 7.
  EXPECT_EQ(events.Count("notify 7 0"), 0u);
  EXPECT_EQ(server->ClientCount(), 1u);
}

// A server delivering directly whose handler hangs: stopping gives up after
// 10 seconds, and the straggler finishes safely once it is released.
TEST(PipeServerStop, GivesUpOnAHangingHandler) {
  std::string name = UniquePipeName("hang");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tRecorder events;
  // Without a loop the server runs the handler directly on the worker that reads the connection.
  auto server = std::make_unique<TPipeServer>(nullptr);
  server->SetPipeName(name);
  server->SetDiagOutput([&](DiagLevel, const std::string& text) { events.Add(text); });
  server->SetOnPipeCall(
      [&events, released](tPipeHandle, uint32_t, tPipeStream&, tPipeStream&, TCall&) {
        events.Add("call");
        released.wait();
      });
  ASSERT_TRUE(server->SetActive(true));
  TPipeClient client(nullptr);
  client.SetPipeName(name);
  ASSERT_TRUE(client.Connect(5000));
  auto waiting =
      std::async(std::launch::async, [&] { return client.Call(1, nullptr, nullptr, 600000); });
  ASSERT_TRUE(events.WaitForEvent("call"));
  // Per the comment above, stopping gives up on the hanging handler after 10 seconds and still
  // reports success.
  EXPECT_TRUE(server->SetActive(false));
  EXPECT_FALSE(server->Active());
  // The server is destroyed while its handler still blocks.
  server.reset(); // the handler still runs on its worker
  release.set_value();
  // Released only now, the handler returns. The client's call was aborted when the server stopped.
  EXPECT_EQ(waiting.get(), pcrAborted);
}

// The typed protocol over the socket: a small service answers SessionAdd and
// tells every client; a stream without the marker gets an empty answer.
TEST_F(PipeTransport, TypedCallsAndNotifications) {
  server->SetOnPipeCall(
      [&](tPipeHandle pipe, uint32_t cmd, tPipeStream& params, tPipeStream& res, TCall&) {
        // Dispatches on the decoded call type. Types with no overload, and streams that fail to
        // decode, fall to the catch-all and leave res empty.
        VisitCall(cmd, params,
                  tOverloaded{[&](const ctl::SessionAdd& c) {
                                // An empty name gets the default "Session 1".
                                std::string name = c.Name.empty() ? "Session 1" : c.Name;
                                Encode(ctl::SessionAddResult{name}, res);
                                // NotifyAll reaches both clients. The remove failure below goes
                                // only to the caller through NotifyClient.
                                NotifyAll(*server, ctl::SessionInfo{name, name, 5004, "", "", 0});
                              },
                              [&](const ctl::SessionRemove& c) {
                                NotifyClient(*server, pipe,
                                             ctl::UserMessage{"Session could not be removed!",
                                                              c.Session, 0});
                              },
                              [&](const auto&) {}});
      });
  tRecorder seen;
  auto listen = [&](TPipeClient& client, const std::string& who) {
    // `who` is copied, because listen's parameter is gone by the time notifications arrive. `seen`
    // outlives the clients.
    client.SetOnPipeNotify([&seen, who](tPipeHandle, uint32_t cmd, tPipeStream& params) {
      VisitNotification(
          cmd, params,
          tOverloaded{[&](const ctl::SessionInfo& n) {
                        seen.Add(who + " info " + n.Session + " " + std::to_string(n.Port));
                      },
                      [&](const ctl::UserMessage& n) { seen.Add(who + " message " + n.Caption); },
                      [&](const auto&) { seen.Add(who + " other"); }});
    });
  };
  auto first = Connect();
  auto second = Connect();
  listen(*first, "first");
  listen(*second, "second");

  tPipeStream res;
  // Passes an empty name so the default is used, and decodes the typed result from res.
  ASSERT_EQ(CallService(*first, ctl::SessionAdd{""}, CONTROL_TIMEOUT * 50, &res), pcrSuccess);
  ctl::SessionAddResult added;
  ASSERT_TRUE(Decode(res, added));
  EXPECT_EQ(added.Name, "Session 1");
  EXPECT_TRUE(seen.WaitForEvent("first info Session 1 5004"));
  EXPECT_TRUE(seen.WaitForEvent("second info Session 1 5004"));

  // The removal notice is expected only at the second client, the caller.
  ASSERT_EQ(CallService(*second, ctl::SessionRemove{"x"}, CONTROL_TIMEOUT * 50), pcrSuccess);
  EXPECT_TRUE(seen.WaitForEvent("second message Session could not be removed!"));

  // A DWord and a string without the marker the typed encoding expects. res is pre-filled with 1
  // to show that the empty answer replaces it.
  tPipeStream foreign;
  foreign.WriteDWord(4711);
  foreign.WriteString("Session 9");
  res.WriteDWord(1);
  ASSERT_EQ(first->Call(ctl::SessionAdd::CommandId, &foreign, &res, CONTROL_TIMEOUT * 50),
            pcrSuccess);
  EXPECT_EQ(res.Size(), 0u);
  // Command 7 maps to no type, so the catch-all leaves the answer empty.
  ASSERT_EQ(first->Call(7, nullptr, &res, CONTROL_TIMEOUT * 50), pcrSuccess); // an unused id
  EXPECT_EQ(res.Size(), 0u);
  EXPECT_EQ(seen.Count("first message Session could not be removed!"), 0u);
  // Two session infos and one message, and no "other" from the foreign streams.
  EXPECT_EQ(seen.Events().size(), 3u);
}

// A direct handler runs on the worker that would have to read the answer: a
// call from there fails at once instead of hanging until its time-out.
TEST_F(PipeTransport, CallFromTheWorkerThreadFailsAtOnce) {
  server->SetOnPipeCall([](tPipeHandle, uint32_t, tPipeStream&, tPipeStream&, TCall&) {});
  tRecorder codes;
  auto client = Connect();
  TPipeClient* self = client.get();
  // A raw pointer avoids a cycle through the client's own handler. The client outlives the
  // notification because of the wait below.
  client->SetOnPipeNotify([&codes, self](tPipeHandle, uint32_t, tPipeStream&) {
    // This call runs on the worker that would have to read its own answer, so it must fail at once
    // with pcrWaitFailed.
    codes.Add(std::to_string(self->Call(1, nullptr, nullptr, 600000)));
  });
  client->SetDiagOutput([](DiagLevel, const std::string&) {});
  EXPECT_TRUE(server->Notify(lastClient, 1, nullptr));
  EXPECT_TRUE(codes.WaitForEvent(std::to_string(pcrWaitFailed)));
  // The same call made from the test thread succeeds.
  EXPECT_EQ(client->Call(1, nullptr, nullptr, 10000), pcrSuccess); // elsewhere it works
}

// A message larger than the socket can carry is dropped with an error; a call
// in it ends at once and the connection goes on.
TEST_F(PipeTransport, MessageTooLargeForTheSocket) {
  server->SetOnPipeCall(
      [](tPipeHandle, uint32_t, tPipeStream&, tPipeStream& res, TCall&) { res.WriteWord(1); });
  tRecorder errors;
  auto client = Connect();
  client->SetDiagOutput([](DiagLevel, const std::string&) {});
  client->SetOnPipeError(
      [&](tPipeHandle, TPipeContext, int error) { errors.Add(std::to_string(error)); });
  // 8 MiB parameters: the call ends with pcrAborted instead of waiting ten minutes, and the client
  // reports EMSGSIZE.
  tPipeStream huge = Filled(8 * 1024 * 1024);
  EXPECT_EQ(client->Call(1, &huge, nullptr, 600000), pcrAborted);
  EXPECT_TRUE(errors.WaitForEvent(std::to_string(EMSGSIZE)));
  tPipeStream res;
  // The connection survives. Command 2 gets the handler's 2-byte word.
  EXPECT_EQ(client->Call(2, nullptr, &res, 10000), pcrSuccess);
  EXPECT_EQ(res.Size(), 2u);
}

namespace {
// The server again, with other limits.
void Restart(TPipeServer& server, const tPipeLimits& limits) {
  // Limits are applied between stop and start. ASSERT_TRUE here returns only from Restart, so
  // callers go on regardless.
  ASSERT_TRUE(server.SetActive(false));
  server.SetLimits(limits);
  ASSERT_TRUE(server.SetActive(true));
}

// Waits up to kEventWait for any recorded line that contains `part`.
bool HasLine(tRecorder& diag, const std::string& part) {
  return diag.WaitFor([&](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  });
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}
} // namespace

// The access check sees the connecting process; a refused client gets the
// reason in one message before the connection closes, and the server never
// reports it as a client.
TEST_F(PipeTransport, AccessCheckRefusesWithAReason) {
  std::mutex lock;
  std::vector<tPipePeer> peers;
  std::atomic<bool> admit{false};
  // The check runs on a server thread, so peers are stored under the lock. An empty string admits
  // the peer, any other text refuses it with that reason.
  server->SetAccessCheck([&](const tPipePeer& peer) {
    std::lock_guard guard(lock);
    peers.push_back(peer);
    return admit ? std::string() : std::string("not in group studio");
  });
  server->SetOnPipeCall(
      [](tPipeHandle, uint32_t, tPipeStream&, tPipeStream& res, TCall&) { res.WriteWord(1); });
  // What a client that does not know refusals receives: the message, then the end.
  tRawClient raw(name);
  // The raw client does not understand refusals, so it shows the bytes on the wire.
  ASSERT_TRUE(raw.Connected());
  auto refusal = raw.Receive();
  ASSERT_TRUE(refusal);
  // Kind and refusal code, four bytes each, followed by the reason text without a length or
  // terminator.
  std::vector<uint8_t> expected = {5, 0, 0, 0, 1, 0, 0, 0};
  auto text = Bytes("not in group studio");
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(*refusal, expected);
  // The second Receive fails because the server has closed the connection.
  EXPECT_FALSE(raw.Receive()); // closed

  tRecorder clientEvents;
  TPipeClient client(nullptr);
  client.SetPipeName(name);
  client.SetDiagOutput([](DiagLevel, const std::string&) {});
  client.SetOnPipeError(
      [&](tPipeHandle, TPipeContext, int error) { clientEvents.Add(std::to_string(error)); });
  client.SetOnPipeDisconnect([&](tPipeHandle) { clientEvents.Add("disconnect"); });
  ASSERT_TRUE(client.Connect(5000)); // the kernel takes the connection before the server decides
  // The connect succeeded, but the refusal arrives before or instead of an answer.
  EXPECT_NE(client.Call(1, nullptr, nullptr, 600000), pcrSuccess);
  EXPECT_EQ(client.Refusal().code, prAccess);
  EXPECT_EQ(client.Refusal().reason, "not in group studio");
  EXPECT_TRUE(clientEvents.WaitForEvent(std::to_string(EACCES)));
  EXPECT_TRUE(clientEvents.WaitForEvent("disconnect"));
  EXPECT_FALSE(client.Connected());
  // The diagnostic names the refused user id.
  EXPECT_TRUE(HasLine(diag, "control connection refused: uid " + std::to_string(::getuid())));
  // A refused peer never raises the connect event.
  EXPECT_EQ(events.Count("connect"), 0u);
  {
    std::lock_guard guard(lock);
    // Two checks ran, the raw client's and then this client's, both from this process.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1].pid, ::getpid());
    EXPECT_EQ(peers[1].uid, ::getuid());
    EXPECT_EQ(peers[1].gid, ::getgid());
  }

  // The same client object reconnects, and a successful connection clears its stored refusal.
  admit = true;
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(client.Call(1, nullptr, nullptr, 600000), pcrSuccess);
  EXPECT_EQ(client.Refusal().code, prNone);
  EXPECT_EQ(server->ClientCount(), 1u);
}

// Past the client cap a connection is refused at once; a place that frees
// up is taken again.
TEST_F(PipeTransport, ClientCapRefusesFurtherConnections) {
  tPipeLimits limits;
  limits.maxClients = 2;
  limits.adminReserve = 0; // the test runs as the server's own user
  Restart(*server, limits);
  auto first = Connect();
  tPipeHandle firstHandle = lastClient;
  auto second = Connect();
  // The third connection exceeds maxClients = 2. It gets one refuse message whose code field is
  // prBusy, and is then closed.
  tRawClient third(name);
  auto refusal = third.Receive();
  ASSERT_TRUE(refusal);
  auto view = ParsePipeMessage(*refusal);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, pmkRefuse);
  EXPECT_EQ(view->commandId, uint32_t(prBusy));
  EXPECT_FALSE(third.Receive());
  EXPECT_TRUE(HasLine(diag, "2 clients are connected, as many as may be"));
  EXPECT_EQ(server->ClientCount(), 2u);

  // Freeing a place lets the next Connect in, and the count is back at two.
  first.reset();
  ASSERT_TRUE(events.WaitForEvent("disconnect " + std::to_string(firstHandle)));
  auto again = Connect();
  EXPECT_EQ(server->ClientCount(), 2u);
}

// A client that sends calls without waiting has at most maxInFlight of them
// with the handlers; the rest wait in its socket until some are done, and
// other clients are served meanwhile.
TEST_F(PipeTransport, CallsInFlightAreBounded) {
  tPipeLimits limits;
  limits.maxInFlight = 4;
  Restart(*server, limits);
  std::mutex lock;
  std::vector<std::shared_ptr<TCall>> held;
  // Each call answers its command as a word. Only command 1 is deferred, so the other client's
  // command 2 is answered at once.
  server->SetOnPipeCall([&](tPipeHandle, uint32_t cmd, tPipeStream&, tPipeStream& res, TCall& c) {
    res.WriteWord(uint16_t(cmd));
    if (cmd != 1) return;
    std::lock_guard guard(lock);
    held.push_back(c.Defer());
    events.Add("held");
  });
  tRawClient flood(name);
  ASSERT_TRUE(events.WaitForEvent("connect"));
  constexpr uint32_t kCalls = 40;
  // Forty calls numbered 0 to 39 are sent without waiting for any answer.
  for (uint32_t i = 0; i < kCalls; ++i) ASSERT_TRUE(flood.Send(MakePipeMessage(pmkCall, 1, i, {})));
  ASSERT_TRUE(events.WaitForEvent("held", 4));
  auto other = Connect();
  // Served while the flooding client has four calls held, and no fifth call has been let in.
  EXPECT_EQ(other->Call(2, nullptr, nullptr, 600000), pcrSuccess);
  EXPECT_EQ(events.Count("held"), 4u);

  // Each call done lets the next one in, until all are answered in order.
  for (uint32_t done = 0; done < kCalls; ++done) {
    // Before completing call `done`, done+4 calls must have reached the handler, capped at kCalls.
    // For example, done = 0 needs 4, done = 36 needs 40, and done = 39 still needs 40.
    ASSERT_TRUE(events.WaitForEvent("held", std::min(kCalls, done + 4)));
    std::shared_ptr<TCall> call;
    {
      std::lock_guard guard(lock);
      call = held.at(done);
    }
    // Completed outside the lock, so a handler that re-enters cannot deadlock on it.
    call->Complete();
    auto answer = flood.Receive();
    ASSERT_TRUE(answer);
    // Answers come back in sequence order, one for each completion.
    EXPECT_EQ(ParsePipeMessage(*answer)->sequence, done);
  }
}

// Clients that do not read are cut off, the one with the most waiting first,
// before the unsent bytes of all clients grow past their bound; a client that
// reads gets everything, and nothing stays queued.
TEST_F(PipeTransport, UnsentBytesAreBoundedPerClientAndInAll) {
  tPipeLimits limits;
  limits.maxPendingWrites = 512 * 1024;
  limits.maxPendingWritesTotal = 768 * 1024;
  Restart(*server, limits);
  // Four raw clients that never read, connected one at a time so each handle is captured.
  constexpr int kSilent = 4;
  std::vector<std::unique_ptr<tRawClient>> silent;
  std::vector<tPipeHandle> silentHandles;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<tRawClient>(name));
    ASSERT_TRUE(events.WaitForEvent("connect", size_t(i + 1)));
    silentHandles.push_back(lastClient);
  }
  tRecorder got;
  auto reader = Connect();
  reader->SetOnPipeNotify(
      [&](tPipeHandle, uint32_t cmd, tPipeStream&) { got.Add(std::to_string(cmd)); });
  tPipeStream chunk = Filled(60000);
  // The chunk plus 8 bytes for kind and command id, as in the notify frames earlier, plus
  // PIPE_MESSAGE_OVERHEAD. The total may overshoot its bound by one such message.
  const size_t message = 60000 + 8 + PIPE_MESSAGE_OVERHEAD;
  for (uint32_t round = 0; round < 30; ++round) {
    // Clients() is read each round, so the silent clients drop out of the loop once they are cut
    // off.
    for (tPipeHandle pipe : server->Clients()) server->Notify(pipe, round, &chunk);
    EXPECT_LE(server->PendingWrites(), limits.maxPendingWritesTotal + message);
    // Waiting for each round keeps the reader's queue short, so it is never the client cut off.
    ASSERT_TRUE(got.WaitForEvent(std::to_string(round))); // the reader keeps up
  }
  for (tPipeHandle h : silentHandles)
    EXPECT_TRUE(events.WaitForEvent("disconnect " + std::to_string(h)));
  EXPECT_EQ(server->ClientCount(), 1u);
  // Once all silent clients are gone and the reader has caught up, nothing remains queued.
  EXPECT_EQ(server->PendingWrites(), 0u);
  EXPECT_TRUE(HasLine(diag, "disconnected: it does not read"));
}

// Out of file descriptors, a new connection is taken only to be refused, and
// the connected clients are served on.
TEST_F(PipeTransport, OutOfFileDescriptorsRefusesTheNewConnection) {
  server->SetOnPipeCall(
      [](tPipeHandle, uint32_t, tPipeStream&, tPipeStream& res, TCall&) { res.WriteWord(7); });
  tRawClient served(name);
  ASSERT_TRUE(events.WaitForEvent("connect"));
  // The server keeps /dev/null open in reserve; the holes below it are
  // filled, and the limit leaves one descriptor above it free, which the next
  // client's socket takes.
  int reserve = -1;
  // Finds the highest descriptor that points at /dev/null, taken as the server's reserve.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/null")
      reserve = std::max(reserve, std::stoi(e.path().filename().string()));
  }
  ASSERT_GE(reserve, 0);
  std::vector<tUniqueFd> filler;
  int firstFree;
  // Opens /dev/null until a descriptor lands above the reserve, which fills every hole below it.
  for (;;) {
    tUniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    if (fd.Get() > reserve) {
      firstFree = fd.Get(); // closed again
      break;
    }
    filler.push_back(std::move(fd));
  }
  tUniqueFd above(::open("/dev/null", O_RDONLY | O_CLOEXEC)); // takes the first free one
  tUniqueFd next(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(above.Get(), firstFree);
  // Suppose reserve is 9: firstFree and `above` are 10 and `next` is 11, so a soft limit of 11
  // allows descriptors 0 to 10. After closing both, exactly one descriptor is free.
  int limit = next.Get();
  next = tUniqueFd();
  above = tUniqueFd();
  // The refusal's text is in the message language, which may read a locale
  // file; read once before, since the sanitizer's own checks of that code
  // need descriptors too.
  Lang("", "");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<std::vector<uint8_t>> refusal;
  {
    // The raw client's socket takes the one free descriptor, so the server has none left for
    // accepting it except its reserve.
    tRawClient refused(name);
    refusal = refused.Receive();
  }
  // Restored before any ASSERT, because an ASSERT would return with the tight limit still in
  // force.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(refusal);
  auto view = ParsePipeMessage(*refusal);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, pmkRefuse);
  EXPECT_EQ(view->commandId, uint32_t(prBusy));
  EXPECT_TRUE(HasLine(diag, "control connection refused: Too many open files"));
  // The client that connected first is still answered, with the handler's word 7 as bytes 7, 0.
  ASSERT_TRUE(served.Send(MakePipeMessage(pmkCall, 3, 1, {})));
  auto answer = served.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, MakePipeMessage(pmkReturn, 3, 1, std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(server->ClientCount(), 1u);
}
