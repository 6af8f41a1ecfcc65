#pragma once
// DNS messages (RFC 1035 wire format) for the multicast DNS responder: one
// fixed-size structure that is either filled by parsing a received datagram or
// built step by step into a datagram to send. Nothing is allocated: decoded
// names, record data and the section arrays all live in `_packet`.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvanet {

// Bytes of packet data a message holds, and the size of a receive buffer.
inline constexpr int MAX_PACKET_LEN = 4000;
// Decoded names remembered per parsed message, label positions per built one.
inline constexpr int MESSAGE_NAME_CACHE = 20;
inline constexpr int MESSAGE_LABEL_POSITIONS = 18;

inline constexpr uint16_t QTYPE_A = 1;
inline constexpr uint16_t QTYPE_NS = 2;
inline constexpr uint16_t QTYPE_CNAME = 5;
inline constexpr uint16_t QTYPE_PTR = 12;
inline constexpr uint16_t QTYPE_TXT = 16;
inline constexpr uint16_t QTYPE_AAAA = 28;
inline constexpr uint16_t QTYPE_SRV = 33;
inline constexpr uint16_t QTYPE_ANY = 255;
// Top bit of a class: unicast response (questions) or cache flush (records).
inline constexpr uint16_t CLASS_TOP_BIT = 0x8000;

using tReceiveBuffer = std::array<uint8_t, MAX_PACKET_LEN>;

// Offset of a zero-terminated text (or of raw bytes) inside `_packet`; 0 means
// none. Stored data never starts at offset 0 because the section arrays come first.
using tstore = uint16_t;

struct theader {
  uint16_t qr, opcode, aa, tc, rd, ra, z, rcode;
};

struct tquestion {
  tstore name;
  uint16_t _type;
  uint16_t _class;
  uint16_t _pad;
};
static_assert(sizeof(tquestion) == 8);

struct ta {
  uint32_t ip; // as read, big-endian: 192.168.1.2 is 0xC0A80102
  tstore name; // dotted decimal
};
struct tns {
  tstore name;
};
using tcname = tns;
using tptr = tns;
struct tsrv {
  uint16_t priority, weight, port;
  tstore name;
};
struct taaaa {
  uint8_t ipv6[16];
  tstore name; // eight groups of four upper-case hex digits
};

struct tresource {
  tstore name;
  uint16_t _type;
  uint16_t _class;
  uint16_t rdlength;
  uint32_t ttl;
  tstore rdata; // copy of the record data; for PTR the target in label form
  uint16_t _pad1;
  union {
    ta a;
    tns ns;
    tcname cname;
    tptr ptr;
    tsrv srv;
    taaaa aaaa;
  } known;
  uint16_t _pad2;
};
static_assert(sizeof(tresource) == 40);

struct tmessage {
  uint16_t id;
  theader header;
  uint16_t qdcount, ancount, nscount, arcount;
  tquestion* qd;
  tresource *an, *ns, *ar;
  // Parse: start of the datagram. Build: the current write position in _packet.
  const uint8_t* _buf;
  // Parse: offsets of decoded names. Build: offsets of written labels.
  tstore _labels[21];
  // Parse: bytes of _packet used as storage so far.
  int32_t _len;
  // Build: entries used in _labels.
  int32_t _label;
  // Build: something did not fit into the packet and was left out.
  bool _overflow;
  alignas(8) uint8_t _packet[MAX_PACKET_LEN];

  tmessage() { Clear(); }
  tmessage(const tmessage&) = delete;
  tmessage& operator=(const tmessage&) = delete;

  // Zeroes the whole message; needed before it is parsed into or built again.
  void Clear();

  // The text stored at `at` ("" for none).
  const char* Text(tstore at) const {
    return at ? reinterpret_cast<const char*>(_packet + at) : "";
  }
  const uint8_t* Bytes(tstore at) const { return at ? _packet + at : nullptr; }
};

// Parses a datagram whose buffer holds MAX_PACKET_LEN bytes. Reads never leave
// that buffer; whatever lies past the received bytes is parsed as if received.
void ParseMessage(tmessage& message, const uint8_t* datagram);

// Clears `buffer` past `length` and parses it, so bytes of an earlier, longer
// datagram can never be mistaken for part of this one.
void ParseDatagram(tmessage& message, tReceiveBuffer& buffer, size_t length);

// Building. Names are dotted text; a final dot is optional.
void AppendQuestion(tmessage& message, const char* name, uint16_t type, uint16_t _class);
void AppendAnswer(tmessage& message, const char* name, uint16_t type, bool dontkill, uint32_t ttl,
                  uint16_t _class);
void AppendAuthority(tmessage& message, const char* name, uint16_t type, uint32_t ttl,
                     uint16_t _class);
void AppendRdataAddress(tmessage& message, uint32_t ip);
void AppendRdataName(tmessage& message, const char* name);
void AppendRdataService(tmessage& message, uint16_t priority, uint16_t weight, uint16_t port,
                        const char* name);
void AppendRdataRaw(tmessage& message, const uint8_t* bytes, size_t length);

// The datagram with its header written, and its length (12 if nothing was appended).
const uint8_t* MessagePacket(tmessage& message);
int MessageLength(const tmessage& message);

} // namespace orvanet
