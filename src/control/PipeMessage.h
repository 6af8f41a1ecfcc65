#pragma once
// The framing of one message on the control socket: a 32-bit kind, for calls,
// returns and aborts a command id and a sequence, for notifications a command
// id, then the body. All integers little-endian. Pure: bytes in, bytes out.

#include "control/PipeStream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanet {

enum tPipeMessageKind : uint32_t {
  pmkData = 0,   // raw data: kind, body
  pmkCall = 1,   // kind, command id, sequence, parameters
  pmkReturn = 2, // kind, command id, sequence, result
  pmkAbort = 3,  // kind, command id, sequence (nothing else)
  pmkNotify = 4, // kind, command id, parameters
  // The server turns a connection away: kind, reason code (tPipeRefusalCode),
  // then the reason as UTF-8 text; the connection is closed after it. Clients
  // that do not know the kind ignore it and see the connection end.
  pmkRefuse = 5,
};

enum tPipeRefusalCode : uint32_t {
  prNone = 0,
  prAccess = 1, // the connecting user may not control the server
  prBusy = 2,   // the server serves as many clients as it may, or is out of resources
};

// Why a server turned a connection away; code prNone when it did not.
struct tPipeRefusal {
  uint32_t code = prNone;
  std::string reason;
};

// Largest body the server sends in one Write, Notify or Call.
inline constexpr size_t PIPE_MAX_BODY = 65535;

// Header size of a kind; 0 for an unknown kind.
size_t PipeHeaderSize(uint32_t kind);

// One whole message: header, then all of `body` (none when null).
std::vector<uint8_t> MakePipeMessage(tPipeMessageKind kind, uint32_t commandId, uint32_t sequence,
                                     const tPipeStream* body);
std::vector<uint8_t> MakePipeMessage(tPipeMessageKind kind, uint32_t commandId, uint32_t sequence,
                                     std::span<const uint8_t> body);

struct tPipeMessageView {
  tPipeMessageKind kind;
  uint32_t commandId = 0; // 0 for raw data; the reason code of a refusal
  uint32_t sequence = 0;  // 0 for raw data and notifications
  std::span<const uint8_t> body;
};

// Splits a received message; nothing for an unknown kind or a message shorter
// than its kind's header.
std::optional<tPipeMessageView> ParsePipeMessage(std::span<const uint8_t> message);

std::vector<uint8_t> MakeRefusalMessage(const tPipeRefusal& refusal);

} // namespace orvanet
