/*
 * Formats control notifications as text or JSON lines. FormatNotification passes the stream to
 * VisitNotification with a lambda that receives the typed message. That lambda converts each field
 * through the Value overloads and pairs the results with names from the FieldNames table, quoting
 * every string with JsonQuote.
 */
#include "service/ctl/NotificationPrinter.h"

#include "control/OrvanetPipe.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace orvanet {
namespace {

// Field names of every notification, as the protocol's structs list them.
const std::map<uint32_t, std::vector<std::string>>& FieldNames() {
  // A function-local static, built once on first use, with initialization that C++ makes
  // thread-safe.
  static const std::map<uint32_t, std::vector<std::string>> names = {
      {100, {"Id", "FriendlyName", "Host", "Port", "IsManual", "Iface", "Addresses"}},
      {101, {"Id"}},
      {104, {"Session", "DNSSDName", "Port", "MidiIn", "MidiOut", "Enabled"}},
      {105, {"Session"}},
      {106, {"Ports"}},
      {107, {"Ports"}},
      {108, {"Address", "External"}},
      {109, {"Address"}},
      {110, {"Policy"}},
      {111, {"Caption", "Text", "Flags"}},
      {112, {"Session", "Enabled"}},
      {113, {"Session", "Port"}},
      {114, {"OldName", "NewName"}},
      {115, {"Session", "DNSSDName"}},
      {116, {"Session", "MidiIn"}},
      {117, {"Session", "MidiOut"}},
      {118,
       {"Session", "ParticipantName", "Address", "RemoteName", "ParticipantId", "Port", "Active",
        "Latency"}},
      {119, {"Session", "ParticipantId"}},
      {120, {"Session", "ParticipantId", "Active"}},
      {121, {"Session", "ParticipantId", "Latency"}},
      {122, {"Level"}},
      {123, {"Enabled", "URL", "Pattern", "Interval"}},
      {124, {"Mode"}},
      {125, {"Session", "ParticipantId", "LostPackets"}},
      {126, {"Bitrate"}},
      {127, {"Version"}},
      {128, {"FileName"}},
      {129, {"Path"}},
      {130, {"Size"}},
      {131, {"Value"}},
      {132, {"Report"}},
      {133, {"Flag"}},
      {134, {"Version"}},
      {135, {"Interfaces"}},
  };
  return names;
}

std::string Value(uint16_t v) {
  return std::to_string(v);
}
std::string Value(uint32_t v) {
  return std::to_string(v);
}
std::string Value(const std::string& v) {
  return JsonQuote(v);
}
// Raw data is printed as a quoted string of its bytes.
std::string Value(const tPipeData& v) {
  return JsonQuote(v.Bytes);
}
std::string Value(const tPipeInterface& v) {
  return "{\"Index\":" + std::to_string(v.Index) + ",\"Description\":" + JsonQuote(v.Description) +
         "}";
}
// Lists call Value per element, e.g. two interfaces print as [{...},{...}].
template <typename T> std::string Value(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + Value(list[i]);
  return out + "]";
}

} // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  // Bytes are read as unsigned, so those above 0x7f, such as UTF-8, pass through unescaped.
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + '"';
}

std::vector<std::string> NotificationFieldNames(uint32_t commandId) {
  auto it = FieldNames().find(commandId);
  // Returns a copy of the names; an unknown id gives an empty list.
  return it == FieldNames().end() ? std::vector<std::string>{} : it->second;
}

std::string FormatNotification(uint32_t commandId, tPipeStream& params, bool json) {
  std::string line;
  VisitNotification(commandId, params, [&](const auto& message) {
    std::vector<std::string> names = NotificationFieldNames(commandId);
    std::vector<std::string> values;
    // The fold converts the fields in declaration order, so the values line up with the names.
    std::apply([&](const auto&... field) { (values.push_back(Value(field)), ...); },
               message.Fields());
    using M = std::decay_t<decltype(message)>;
    line = json ? std::string("{\"type\":\"") + M::MessageName + "\"" : M::MessageName;
    for (size_t i = 0; i < values.size(); ++i) {
      // A field the table does not name is labelled by its position, e.g. the third becomes
      // Field3.
      std::string name = i < names.size() ? names[i] : "Field" + std::to_string(i + 1);
      // Text form appends " Name=value"; JSON appends ,"Name":value after the type key.
      line += json ? ",\"" + name + "\":" + values[i] : " " + name + "=" + values[i];
    }
    if (json) line += "}";
  });
  // Stays empty when the visitor never called the lambda.
  return line;
}

} // namespace orvanet
