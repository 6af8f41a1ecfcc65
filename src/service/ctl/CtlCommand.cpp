/*
 * Turns orvanetctl's arguments into a tCtlCommand. Status and watch become plain kinds; every
 * other command becomes a Call closure that holds one typed control message. ParseCtlCommand
 * dispatches on the first word and hands session and set to their own parsers. tArgs carries the
 * arguments and the shared error text, which Want, Number and OnOff fill when they reject
 * something. A parser that returns nothing leaves that text set. The closure later sends the
 * message, decodes the status and, for session add, the name the service chose.
 */
#include "service/ctl/CtlCommand.h"

#include "control/ControlCalls.h"
#include "service/Guid.h"

#include <charconv>

namespace orvanet {

const char* const kCtlUsage =
    "usage: orvanetctl status [--json]\n"
    "       orvanetctl watch [--json]\n"
    "       orvanetctl session add [NAME] | remove NAME | enable NAME on|off | port NAME PORT\n"
    "       orvanetctl session rename NAME NEW | dnssd-name NAME NEW\n"
    "       orvanetctl session midi-in NAME [DEVICE] | midi-out NAME [DEVICE]\n"
    "       orvanetctl peer set ID|new NAME HOST PORT | peer remove ID\n"
    "       orvanetctl connect SESSION ID | disconnect SESSION ID\n"
    "       orvanetctl policy 0|1|2\n"
    "       orvanetctl set diag-level N | diag-file PATH | vm-mode N | bitrate N\n"
    "       orvanetctl set sysex-size N | language N | remove-on-disconnect 0|1\n"
    "       orvanetctl set resolve-external 0|1 URL PATTERN SECONDS\n"
    "       orvanetctl --help\n"
    "The service is reached on the control socket @Orvanet2 (ORVANET_PIPE names another).\n"
    "The service serves root, its own user and the members of its control group\n"
    "(orvanet unless orvanetsvc --control-group names another); it refuses anyone else.\n"
    "Exit status: 0 the service did what was asked (warnings go to standard error),\n"
    "1 it did not, it refused this user, or it is not running, 2 bad command line.\n";

namespace {

struct tArgs {
  const std::vector<std::string>& a;
  std::string& error;
  size_t Count() const { return a.size(); }
  // Counts every word, including the command words; the error names the first one or two, e.g.
  // wrong number of arguments for "session port".
  bool Want(size_t min, size_t max) {
    if (a.size() >= min && a.size() <= max) return true;
    error = "wrong number of arguments for \"" + a[0] + (a.size() > 1 ? " " + a[1] : "") + "\"";
    return false;
  }
  // A decimal number from 0 to max.
  std::optional<uint32_t> Number(size_t i, uint32_t max, const char* what) {
    const std::string& t = a[i];
    uint32_t v = 0;
    // from_chars rejects signs, spaces and values beyond 32 bits, and the end check rejects
    // trailing text. For example, "5004" with max 65535 passes, while "70000" and "12ab" fail.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > max) {
      error = std::string(what) + " must be a number from 0 to " + std::to_string(max) + ": \"" +
              t + "\"";
      return std::nullopt;
    }
    return v;
  }
  std::optional<bool> OnOff(size_t i) {
    // Accepts on or 1 and off or 0; the result is later sent as 1 or 0 in a 16-bit field.
    if (a[i] == "on" || a[i] == "1") return true;
    if (a[i] == "off" || a[i] == "0") return false;
    error = "on or off expected: \"" + a[i] + "\"";
    return std::nullopt;
  }
};

// The closure captures the message by copy, so it keeps its own strings after parsing ends.
template <typename M> tCtlCommand Call(M message) {
  tCtlCommand c;
  c.kind = tCtlCommand::Kind::Call;
  c.call = [message](TPipeClient& client, uint32_t timeoutMs, tCallAnswer& answer) {
    tPipeStream res;
    tPipeCallResult r = CallService(client, message, timeoutMs, &res);
    if (r != pcrSuccess) return r;
    answer.status = DecodeCallStatus<M>(res);
    // Only SessionAdd has a result worth printing; the stream is rewound and decoded as a whole to
    // read the new session's name.
    if constexpr (std::is_same_v<M, ctl::SessionAdd>) {
      ctl::SessionAddResult result;
      res.Rewind();
      if (Decode(res, result)) answer.resultLine = result.Name;
    }
    return r;
  };
  return c;
}

std::optional<tCtlCommand> ParseSession(tArgs& p) {
  const auto& a = p.a;
  if (a.size() < 2) {
    p.error =
        "session: add, remove, enable, port, rename, dnssd-name, midi-in or midi-out expected";
    return std::nullopt;
  }
  const std::string& verb = a[1];
  // Without a NAME, an empty name is sent.
  if (verb == "add" && p.Want(2, 3)) return Call(ctl::SessionAdd{a.size() > 2 ? a[2] : ""});
  if (verb == "remove" && p.Want(3, 3)) return Call(ctl::SessionRemove{a[2]});
  if (verb == "enable" && p.Want(4, 4)) {
    auto on = p.OnOff(3);
    return on ? std::optional(Call(ctl::SessionEnable{a[2], uint16_t(*on)})) : std::nullopt;
  }
  if (verb == "port" && p.Want(4, 4)) {
    auto port = p.Number(3, 65535, "the port");
    return port ? std::optional(Call(ctl::SessionPortSet{a[2], uint16_t(*port)})) : std::nullopt;
  }
  if (verb == "rename" && p.Want(4, 4)) return Call(ctl::SessionNameSet{a[2], a[3]});
  if (verb == "dnssd-name" && p.Want(4, 4)) return Call(ctl::SessionDNSSDNameSet{a[2], a[3]});
  // A missing DEVICE is sent as an empty string.
  if (verb == "midi-in" && p.Want(3, 4))
    return Call(ctl::SessionMIDIInSet{a[2], a.size() > 3 ? a[3] : ""});
  if (verb == "midi-out" && p.Want(3, 4))
    return Call(ctl::SessionMIDIOutSet{a[2], a.size() > 3 ? a[3] : ""});
  // A known verb with a wrong count keeps Want's error; only an unmatched verb gets this text.
  if (p.error.empty()) p.error = "unknown session command \"" + verb + "\"";
  return std::nullopt;
}

std::optional<tCtlCommand> ParseSet(tArgs& p) {
  const auto& a = p.a;
  // Every setting needs its name and a value, so "set diag-level" alone fails here.
  if (a.size() < 3) {
    p.error = "set: a setting and its value expected";
    return std::nullopt;
  }
  const std::string& what = a[1];
  if (what == "resolve-external") {
    if (!p.Want(6, 6)) return std::nullopt;
    auto on = p.OnOff(2);
    // The interval is parsed only after on/off succeeded, so only the first bad value is reported;
    // e.g. "set resolve-external 1 URL PATTERN 30" is six words.
    auto seconds = on ? p.Number(5, 65535, "the interval") : std::nullopt;
    if (!seconds) return std::nullopt;
    return Call(ctl::ResolveExternalSet{uint16_t(*on), a[3], a[4], uint16_t(*seconds)});
  }
  // All remaining settings take exactly one value.
  if (!p.Want(3, 3)) return std::nullopt;
  if (what == "diag-file") return Call(ctl::DiagFileSet{a[2]});
  if (what == "remove-on-disconnect") {
    auto on = p.OnOff(2);
    return on ? std::optional(Call(ctl::RemoveOnRemoteDisconnectSet{uint16_t(*on)})) : std::nullopt;
  }
  // Numeric settings share one path of name, upper bound and message builder; e.g. "set sysex-size
  // 600" fails because 600 exceeds 512. The maxima for 16-bit fields fit, so their casts lose
  // nothing.
  const struct {
    const char* name;
    uint32_t max;
    std::function<tCtlCommand(uint32_t)> make;
  } numbers[] = {
      {"diag-level", 6, [](uint32_t v) { return Call(ctl::DiagLevelSet{uint16_t(v)}); }},
      {"vm-mode", 2, [](uint32_t v) { return Call(ctl::VMCreationModeSet{uint16_t(v)}); }},
      {"bitrate", 0x7FFFFFFF, [](uint32_t v) { return Call(ctl::VMBitrateSet{v}); }},
      {"sysex-size", 512, [](uint32_t v) { return Call(ctl::VMSysexSizeSet{v}); }},
      {"language", 2, [](uint32_t v) { return Call(ctl::LanguageSet{uint16_t(v)}); }},
  };
  for (const auto& n : numbers) {
    if (what != n.name) continue;
    auto v = p.Number(2, n.max, n.name);
    return v ? std::optional(n.make(*v)) : std::nullopt;
  }
  p.error = "unknown setting \"" + what + "\"";
  return std::nullopt;
}

} // namespace

std::optional<tCtlCommand> ParseCtlCommand(const std::vector<std::string>& args,
                                           std::string& error) {
  // Cleared first, so a stale text never stands for this parse's failure.
  error.clear();
  if (args.empty()) {
    error = "a command is expected";
    return std::nullopt;
  }
  tArgs p{args, error};
  const std::string& cmd = args[0];
  if (cmd == "status" || cmd == "watch") {
    // Only an optional --json may follow, e.g. "status --json" sets json while "status -j" fails.
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--json")) {
      error = cmd + ": only --json may follow";
      return std::nullopt;
    }
    tCtlCommand c;
    c.kind = cmd == "status" ? tCtlCommand::Kind::Status : tCtlCommand::Kind::Watch;
    c.json = args.size() == 2;
    return c;
  }
  if (cmd == "session") return ParseSession(p);
  if (cmd == "set") return ParseSet(p);
  if (cmd == "peer") {
    // Six words: peer set ID NAME HOST PORT.
    if (args.size() >= 2 && args[1] == "set" && p.Want(6, 6)) {
      auto port = p.Number(5, 65535, "the port");
      if (!port) return std::nullopt;
      // Number allows 0, so port 0 and an empty name or host are refused here.
      if (*port == 0 || args[3].empty() || args[4].empty()) {
        error = "peer set needs a name, a host and a port from 1 to 65535";
        return std::nullopt;
      }
      // "new" gets a freshly generated id; any other word is used as the id.
      std::string id = args[2] == "new" ? NewGuidString() : args[2];
      return Call(ctl::ManualPeerSet{id, args[3], args[4], uint16_t(*port)});
    }
    if (args.size() >= 2 && args[1] == "remove" && p.Want(3, 3))
      return Call(ctl::ManualPeerRemove{args[2]});
    if (error.empty()) error = "peer: set or remove expected";
    return std::nullopt;
  }
  // Want runs only for connect or disconnect, so a wrong count keeps its error and skips the
  // generic one below.
  if ((cmd == "connect" || cmd == "disconnect") && p.Want(3, 3)) {
    if (cmd == "connect") return Call(ctl::SessionPeerConnect{args[1], args[2]});
    return Call(ctl::SessionPeerDisconnect{args[1], args[2]});
  }
  if (cmd == "policy" && p.Want(2, 2)) {
    auto v = p.Number(1, 2, "the policy");
    return v ? std::optional(Call(ctl::NetworkPolicySet{uint16_t(*v)})) : std::nullopt;
  }
  // Each failing branch above already set the error; only an unmatched command gets this text.
  if (error.empty()) error = "unknown command \"" + cmd + "\"";
  return std::nullopt;
}

} // namespace orvanet
