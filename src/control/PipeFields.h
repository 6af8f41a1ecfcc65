#pragma once
// How the control protocol's field types travel in a tPipeStream, and the
// generic encoder and decoder of a message struct whose fields are listed with
// ORVANET_PIPE_FIELDS. Every encoded message begins with the marker 4712.

#include "control/PipeStream.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace orvanet {

inline constexpr uint32_t PIPE_PROTOCOL_MARKER = 4712;

// A data block: DWord count, then the bytes.
struct tPipeData {
  std::string Bytes;
  bool operator==(const tPipeData&) const = default;
};

// One adapter of the service's host: DWord index, String description.
struct tPipeInterface {
  uint32_t Index = 0;
  std::string Description;
  bool operator==(const tPipeInterface&) const = default;
};

// Word, DWord, String, data block; lists as a DWord count and the items.
inline void PutField(tPipeStream& s, uint16_t v) {
  s.WriteWord(v);
}
inline void PutField(tPipeStream& s, uint32_t v) {
  s.WriteDWord(v);
}
inline void PutField(tPipeStream& s, const std::string& v) {
  s.WriteString(v);
}
inline void PutField(tPipeStream& s, const tPipeData& v) {
  s.WriteData(v.Bytes);
}
inline void PutField(tPipeStream& s, const tPipeInterface& v) {
  s.WriteDWord(v.Index);
  s.WriteString(v.Description);
}
template <typename T> void PutField(tPipeStream& s, const std::vector<T>& list) {
  s.WriteDWord(static_cast<uint32_t>(list.size()));
  for (const auto& item : list) PutField(s, item);
}

inline bool GetField(tPipeStream& s, uint16_t& v) {
  return s.ReadWord(v);
}
inline bool GetField(tPipeStream& s, uint32_t& v) {
  return s.ReadDWord(v);
}
inline bool GetField(tPipeStream& s, std::string& v) {
  return s.ReadString(v);
}
inline bool GetField(tPipeStream& s, tPipeData& v) {
  return s.ReadData(v.Bytes);
}
inline bool GetField(tPipeStream& s, tPipeInterface& v) {
  return s.ReadDWord(v.Index) && s.ReadString(v.Description);
}
template <typename T> bool GetField(tPipeStream& s, std::vector<T>& list) {
  list.clear();
  uint32_t count = 0;
  if (!s.ReadDWord(count)) return false;
  // Every item takes at least two bytes: a count larger than that cannot be
  // honest and must not reserve memory.
  if (count > s.Remaining() / 2) return false;
  list.resize(count);
  for (auto& item : list)
    if (!GetField(s, item)) return false;
  return true;
}

// Inside a message struct: its command id and name.
#define ORVANET_PIPE_MESSAGE(name, id)                                                             \
  static constexpr uint32_t CommandId = id;                                                        \
  static constexpr const char* MessageName = #name;
// Inside a message struct: its fields in wire order.
#define ORVANET_PIPE_FIELDS(...)                                                                   \
  static constexpr const char* FieldList = #__VA_ARGS__;                                           \
  auto Fields() {                                                                                  \
    return std::tie(__VA_ARGS__);                                                                  \
  }                                                                                                \
  auto Fields() const {                                                                            \
    return std::tie(__VA_ARGS__);                                                                  \
  }

// The field names of a message struct, in wire order.
template <typename M> std::vector<std::string> FieldNames() {
  std::vector<std::string> names;
  std::string name;
  for (const char* p = M::FieldList;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (*p == '\0') return names;
    } else if (*p != ' ' && *p != '\n' && *p != '\t') {
      name += *p;
    }
  }
}

// Marker, then the fields.
template <typename M> void Encode(const M& message, tPipeStream& s) {
  s.WriteDWord(PIPE_PROTOCOL_MARKER);
  std::apply([&](const auto&... field) { (PutField(s, field), ...); }, message.Fields());
}

template <typename M> tPipeStream Encode(const M& message) {
  tPipeStream s;
  Encode(message, s);
  s.Rewind();
  return s;
}

// Reads from the stream's position: false when the marker is not 4712 or a
// field is missing or malformed. Bytes after the last field are left unread.
template <typename M> bool Decode(tPipeStream& s, M& message) {
  uint32_t marker = 0;
  if (!s.ReadDWord(marker) || marker != PIPE_PROTOCOL_MARKER) return false;
  return std::apply([&](auto&... field) { return (GetField(s, field) && ...); }, message.Fields());
}

} // namespace orvanet
