/*
 * Runs one orvanetctl command against the service. It connects a direct-mode pipe client whose
 * notify and disconnect callbacks share tInbox with the main thread under its mutex. A first
 * GetMDNSType call shows whether the service accepts this user and ensures the connect snapshot
 * has arrived. Status then returns and watch waits for disconnection or interruption. A call
 * command runs its closure while user messages are collected, and the call's status and those
 * messages set the exit code.
 */
#include "service/ctl/OrvanetCtl.h"

#include "common/Result.h"
#include "control/ControlCalls.h"
#include "service/ctl/CtlCommand.h"
#include "service/ctl/NotificationPrinter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

namespace orvanet {
namespace {

// What arrives on the connection's worker thread.
struct tInbox {
  std::mutex lock;
  std::condition_variable changed;
  bool print = false; // status and watch print every notification
  bool json = false;
  bool collect = false; // a call is under way: keep its user messages
  bool disconnected = false;
  std::vector<std::string> userMessages;
  std::ostream* out = nullptr;
};

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Unlisted results share the generic text.
const char* CallFailure(tPipeCallResult r) {
  switch (r) {
  case pcrNotConnected:
    return "the connection to the service is gone";
  case pcrTimeout:
    return "the service did not answer in time";
  case pcrAborted:
    return "the service ended the connection";
  default:
    return "the call failed";
  }
}

} // namespace

int OrvanetCtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const tCtlOptions& options) {
  // Help is recognized only as the sole argument, so "status --help" is a parse error.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kCtlUsage;
    return 0;
  }
  std::string error;
  auto command = ParseCtlCommand(args, error);
  if (!command) {
    err << "orvanetctl: " << error << "\n" << kCtlUsage;
    return 2;
  }
  tInbox inbox;
  inbox.out = &out;
  inbox.json = command->json;

  TPipeClient client(nullptr);
  client.SetDirectMode(true);
  std::string pipeName = options.pipeName.empty() ? ControlPipeName() : options.pipeName;
  try {
    client.SetPipeName(pipeName);
  } catch (const std::exception& e) {
    err << "orvanetctl: " << e.what() << "\n";
    return 1;
  }
  // Client diagnostics are discarded, so only this tool's messages reach the streams.
  client.SetDiagOutput([](DiagLevel, const std::string&) {});
  client.SetOnPipeNotify([&](tPipeHandle, uint32_t commandId, tPipeStream& params) {
    std::lock_guard g(inbox.lock);
    // print is set before Connect, so status and watch print the snapshot sent on connecting;
    // unknown notifications format empty and are skipped.
    if (inbox.print) {
      std::string line = FormatNotification(commandId, params, inbox.json);
      if (!line.empty()) *inbox.out << line << std::endl;
    }
    // Only user messages that arrive while a call is under way are kept, as "Caption: Text".
    if (inbox.collect && commandId == ctl::UserMessage::CommandId) {
      ctl::UserMessage m;
      params.Rewind();
      if (Decode(params, m)) inbox.userMessages.push_back(m.Caption + ": " + m.Text);
    }
  });
  client.SetOnPipeDisconnect([&](tPipeHandle) {
    std::lock_guard g(inbox.lock);
    inbox.disconnected = true;
    inbox.changed.notify_all();
  });

  bool printSnapshot = command->kind != tCtlCommand::Kind::Call;
  inbox.print = printSnapshot;
  if (!client.Connect(options.connectWaitMs)) {
    err << "orvanetctl: the Orvanet service is not running (no control pipe \"" << pipeName
        << "\")\n";
    return 1;
  }
  // The service answers calls after the snapshot it sent on connecting: once
  // this call returns, the whole snapshot has arrived.
  tPipeCallResult r = CallService(client, ctl::GetMDNSType{}, options.callTimeoutMs);
  if (r != pcrSuccess) {
    // A refusal arrives before the connection ends, so it is known by now.
    tPipeRefusal refusal = client.Refusal();
    if (refusal.code == prAccess)
      err << "orvanetctl: the service refused this user: " << refusal.reason << "\n";
    else if (refusal.code != prNone)
      err << "orvanetctl: the service refused the connection: " << refusal.reason << "\n";
    else
      err << "orvanetctl: " << CallFailure(r) << "\n";
    return 1;
  }

  switch (command->kind) {
  case tCtlCommand::Kind::Status:
    return 0;
  case tCtlCommand::Kind::Watch: {
    std::unique_lock g(inbox.lock);
    // interrupted() is only polled, so an interruption takes effect within about 100 ms.
    while (!inbox.disconnected && !(options.interrupted && options.interrupted()))
      inbox.changed.wait_for(g, std::chrono::milliseconds(100));
    if (!inbox.disconnected) return 0;
    err << "orvanetctl: the service ended the connection\n";
    return 1;
  }
  case tCtlCommand::Kind::Call:
    break;
  }

  {
    // collect is set before the call is sent, so messages about this call are not missed.
    std::lock_guard g(inbox.lock);
    inbox.collect = true;
  }
  tCallAnswer answer;
  r = command->call(client, options.callTimeoutMs, answer);
  // The lock stays held through the output, so a late notification cannot change userMessages
  // while they are printed.
  std::lock_guard g(inbox.lock);
  inbox.collect = false;
  if (r != pcrSuccess) {
    for (const auto& m : inbox.userMessages) err << m << "\n";
    err << "orvanetctl: " << CallFailure(r) << "\n";
    return 1;
  }
  // The call's status decides; a service without it tells a failure only by
  // a user message to the caller, so then any message counts as one.
  bool done = answer.status ? !ResultFailed(*answer.status) : inbox.userMessages.empty();
  for (const auto& m : inbox.userMessages)
    err << (done ? "orvanetctl: warning: " : "") << m << "\n";
  if (!done) {
    // Reaching this with no messages implies a status was present, because an absent status with
    // no messages counts as done.
    if (inbox.userMessages.empty())
      err << "orvanetctl: \"" << JoinArgs(args) << "\" was not done: " << ResultText(*answer.status)
          << "\n";
    return 1;
  }
  // Set only for session add, where it is the name the new session got.
  if (!answer.resultLine.empty()) out << answer.resultLine << "\n";
  return 0;
}

} // namespace orvanet
