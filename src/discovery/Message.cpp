/*
 * Turns received DNS datagrams into a tmessage and builds outgoing messages in the same structure.
 * Parsing reads the 12-byte header and casts the question and record arrays onto the start of
 * _packet, each section rounded up to 8 bytes. Decoded name text and record data are then appended
 * after the arrays, referred to by tstore offsets, and a record that cannot be read cuts its
 * section short and empties the later ones. Building writes records into _packet from byte 12 on,
 * with _buf as the write pointer and names compressed against label positions kept in _labels;
 * anything that would not fit sets _overflow. MessagePacket fills in the header last and
 * MessageLength gives the bytes to send.
 */
#include "discovery/Message.h"

#include <cstdio>
#include <cstring>

namespace orvanet {

namespace {

constexpr int HEADER_LEN = 12;
constexpr int MAX_NAME_TEXT = 255;
// Enough for any legal name; more means a pointer loop.
constexpr int MAX_POINTER_JUMPS = 128;

// Wire fields are big-endian: bytes 0x14 0xE9 read as 0x14E9, which is 5353.
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Rounds up to a multiple of 8 so each section's array starts aligned for its struct, e.g. 13
// becomes 16 and 16 stays 16.
int Align8(int n) {
  return (n + 7) & ~7;
}

// A name as read from a datagram: dotted text and label form.
struct tDecodedName {
  // Room for 255 characters of dotted text plus the NUL; the label form needs one byte more for
  // the final zero, hence +2.
  char text[MAX_NAME_TEXT + 1];
  int textLen = 0;
  uint8_t labels[MAX_NAME_TEXT + 2];
  int labelsLen = 0;
};

class tParser {
public:
  tParser(tmessage& m, const uint8_t* d) : m(m), d(d) {}

  void Run();

private:
  bool ReadName(int& pos, tDecodedName& name);
  bool StoreName(const tDecodedName& name, tstore& at);
  bool Reserve(int size, tstore& at);
  bool ReadQuestion(int& pos, tquestion& q);
  bool ReadRecord(int& pos, tresource& r);
  bool DecodeKnown(int rdpos, tresource& r);

  tmessage& m;
  const uint8_t* d;
};

// Follows labels and compression pointers from `pos`; on success `pos` is the
// position after the name as it stands in the datagram. Every read stays
// inside the MAX_PACKET_LEN bytes of the buffer; pointer loops end the walk.
bool tParser::ReadName(int& pos, tDecodedName& name) {
  int p = pos;
  int after = -1;
  int jumps = 0;
  name.textLen = 0;
  name.labelsLen = 0;
  for (;;) {
    if (p >= MAX_PACKET_LEN) return false;
    const uint8_t len = d[p];
    if (len == 0) {
      if (after < 0) after = p + 1;
      break;
    }
    // Any length byte of 64 or more is taken as a pointer, using its low 6 bits and the next byte
    // as the offset.
    if (len >= 64) {
      if (p + 1 >= MAX_PACKET_LEN) return false;
      int target = (len & 0x3F) << 8 | d[p + 1];
      // Clamping keeps the next read inside the buffer; the byte found there then ends or
      // continues the name.
      if (target >= MAX_PACKET_LEN) target = MAX_PACKET_LEN - 1;
      if (after < 0) after = p + 2;
      if (++jumps > MAX_POINTER_JUMPS) return false;
      p = target;
      continue;
    }
    if (p + 1 + len > MAX_PACKET_LEN) return false;
    if (name.textLen + len + 1 > MAX_NAME_TEXT) return false;
    std::memcpy(name.text + name.textLen, d + p + 1, len);
    name.textLen += len;
    name.text[name.textLen++] = '.';
    std::memcpy(name.labels + name.labelsLen, d + p, len + 1);
    name.labelsLen += len + 1;
    p += 1 + len;
  }
  name.text[name.textLen] = 0;
  name.labels[name.labelsLen++] = 0;
  pos = after;
  return true;
}

bool tParser::Reserve(int size, tstore& at) {
  // Space comes from the tail of _packet after the section arrays; running out ends parsing of the
  // rest of the message.
  if (m._len + size > MAX_PACKET_LEN) return false;
  at = static_cast<tstore>(m._len);
  m._len += size;
  return true;
}

// Uses the copy of an equal name decoded earlier in this message, else stores
// the text and remembers it while the cache has room.
bool tParser::StoreName(const tDecodedName& name, tstore& at) {
  // During parsing _labels serves as a cache of stored name texts, ended by the first zero entry;
  // matching is exact, so names differing only in case get separate copies.
  for (int i = 0; i < MESSAGE_NAME_CACHE && m._labels[i]; ++i)
    if (std::strcmp(m.Text(m._labels[i]), name.text) == 0) {
      at = m._labels[i];
      return true;
    }
  if (!Reserve(name.textLen + 1, at)) return false;
  std::memcpy(m._packet + at, name.text, name.textLen + 1);
  for (int i = 0; i < MESSAGE_NAME_CACHE; ++i)
    if (!m._labels[i]) {
      m._labels[i] = at;
      break;
    }
  return true;
}

bool tParser::ReadQuestion(int& pos, tquestion& q) {
  tDecodedName name;
  if (!ReadName(pos, name) || !StoreName(name, q.name)) return false;
  if (pos + 4 > MAX_PACKET_LEN) return false;
  q._type = Get16(d + pos);
  q._class = Get16(d + pos + 2);
  pos += 4;
  return true;
}

// Fills the typed view from the wire data at rdpos; data too short for its type leaves that view
// unset without failing the record.
bool tParser::DecodeKnown(int rdpos, tresource& r) {
  const int rdlen = r.rdlength;
  switch (r._type) {
  case QTYPE_A: {
    if (rdlen < 4) return true;
    // 16 bytes hold the longest dotted address, 15 characters and a NUL.
    if (!Reserve(16, r.known.a.name)) return false;
    r.known.a.ip = Get32(d + rdpos);
    const uint8_t* b = d + rdpos;
    std::snprintf(reinterpret_cast<char*>(m._packet + r.known.a.name), 16, "%u.%u.%u.%u", b[0],
                  b[1], b[2], b[3]);
    return true;
  }
  case QTYPE_AAAA: {
    if (rdlen < 16) return true;
    // Eight groups of "%04X:" take 5 characters each, the last without its colon: 39 characters
    // plus the NUL.
    if (!Reserve(40, r.known.aaaa.name)) return false;
    std::memcpy(r.known.aaaa.ipv6, d + rdpos, 16);
    char* out = reinterpret_cast<char*>(m._packet + r.known.aaaa.name);
    for (int i = 0; i < 8; ++i)
      std::snprintf(out + i * 5, 6, i < 7 ? "%04X:" : "%04X", Get16(d + rdpos + 2 * i));
    return true;
  }
  case QTYPE_NS:
  case QTYPE_CNAME:
  case QTYPE_PTR: {
    if (rdlen < 1) return true;
    tDecodedName name;
    int p = rdpos;
    // The target may use compression pointers anywhere in the datagram, which ReadName follows.
    return ReadName(p, name) && StoreName(name, r.known.ns.name);
  }
  case QTYPE_SRV: {
    // Six fixed bytes for priority, weight and port plus at least one name byte.
    if (rdlen < 7) return true;
    r.known.srv.priority = Get16(d + rdpos);
    r.known.srv.weight = Get16(d + rdpos + 2);
    r.known.srv.port = Get16(d + rdpos + 4);
    tDecodedName name;
    int p = rdpos + 6;
    return ReadName(p, name) && StoreName(name, r.known.srv.name);
  }
  default:
    return true;
  }
}

bool tParser::ReadRecord(int& pos, tresource& r) {
  tDecodedName name;
  if (!ReadName(pos, name) || !StoreName(name, r.name)) return false;
  if (pos + 10 > MAX_PACKET_LEN) return false;
  r._type = Get16(d + pos);
  r._class = Get16(d + pos + 2);
  r.ttl = Get32(d + pos + 4);
  r.rdlength = Get16(d + pos + 8);
  pos += 10;
  const int rdpos = pos;
  const int wireLen = r.rdlength;
  if (rdpos + wireLen > MAX_PACKET_LEN) return false;
  // A PTR target is stored expanded into label form, without pointers, so it can be compared and
  // copied without the datagram; rdlength is rewritten to that expanded length. Other types keep
  // their wire bytes as they are.
  if (r._type == QTYPE_PTR && wireLen > 0) {
    tDecodedName target;
    int p = rdpos;
    if (!ReadName(p, target) || !Reserve(target.labelsLen, r.rdata)) return false;
    std::memcpy(m._packet + r.rdata, target.labels, target.labelsLen);
    r.rdlength = static_cast<uint16_t>(target.labelsLen);
  } else if (wireLen > 0) {
    if (!Reserve(wireLen, r.rdata)) return false;
    std::memcpy(m._packet + r.rdata, d + rdpos, wireLen);
  }
  if (!DecodeKnown(rdpos, r)) return false;
  // The next record starts after the wire data, whatever length was stored.
  pos = rdpos + wireLen;
  return true;
}

void tParser::Run() {
  m._buf = d;
  m.id = Get16(d);
  const uint8_t b2 = d[2], b3 = d[3];
  m.header.qr = b2 >> 7;
  m.header.opcode = (b2 >> 3) & 0x0F;
  m.header.aa = (b2 >> 2) & 1;
  m.header.tc = (b2 >> 1) & 1;
  m.header.rd = b2 & 1;
  m.header.ra = b3 >> 7;
  m.header.z = (b3 >> 4) & 7;
  m.header.rcode = b3 & 0x0F;
  m.qdcount = Get16(d + 4);
  m.ancount = Get16(d + 6);
  m.nscount = Get16(d + 8);
  m.arcount = Get16(d + 10);

  const int qdSize = Align8(m.qdcount * static_cast<int>(sizeof(tquestion)));
  const int anSize = Align8(m.ancount * static_cast<int>(sizeof(tresource)));
  const int nsSize = Align8(m.nscount * static_cast<int>(sizeof(tresource)));
  const int arSize = Align8(m.arcount * static_cast<int>(sizeof(tresource)));
  // When the arrays alone would leave fewer than 8 bytes for names and data, all counts are zeroed
  // and nothing further is read.
  if (qdSize + anSize + nsSize + arSize > MAX_PACKET_LEN - 8) {
    m.qdcount = m.ancount = m.nscount = m.arcount = 0;
    return;
  }
  m.qd = reinterpret_cast<tquestion*>(m._packet);
  m.an = reinterpret_cast<tresource*>(m._packet + qdSize);
  m.ns = reinterpret_cast<tresource*>(m._packet + qdSize + anSize);
  m.ar = reinterpret_cast<tresource*>(m._packet + qdSize + anSize + nsSize);
  m._len = qdSize + anSize + nsSize + arSize;

  int pos = HEADER_LEN;
  // A failed question keeps the questions read so far and drops every record section.
  for (int i = 0; i < m.qdcount; ++i)
    if (!ReadQuestion(pos, m.qd[i])) {
      m.qdcount = static_cast<uint16_t>(i);
      m.ancount = m.nscount = m.arcount = 0;
      return;
    }
  uint16_t* counts[3] = {&m.ancount, &m.nscount, &m.arcount};
  tresource* sections[3] = {m.an, m.ns, m.ar};
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < *counts[s]; ++i)
      if (!ReadRecord(pos, sections[s][i])) {
        // The half-filled record is reset and its section truncated to the records read so far, so
        // consumers only ever see whole records.
        sections[s][i] = tresource{};
        *counts[s] = static_cast<uint16_t>(i);
        for (int rest = s + 1; rest < 3; ++rest) *counts[rest] = 0;
        return;
      }
}

// --- building -------------------------------------------------------------

int WritePos(const tmessage& m) {
  // A null write pointer means nothing has been written yet, so writing begins right after the
  // header.
  return m._buf ? static_cast<int>(m._buf - m._packet) : HEADER_LEN;
}
void SetWritePos(tmessage& m, int pos) {
  m._buf = m._packet + pos;
}
bool Room(tmessage& m, int size) {
  if (WritePos(m) + size <= MAX_PACKET_LEN) return true;
  // _overflow stays set once any append did not fit.
  m._overflow = true;
  return false;
}

// Dotted text to label form; 0 if it cannot be a name (too long, a label of
// more than 63 bytes, an empty label). "" and "." give the root name.
int ToLabels(const char* name, uint8_t* out) {
  // Example: "a.bc." and "a.bc" both give 01 'a' 02 'b' 'c' 00, length 6; "a..b" fails on its
  // empty label.
  const size_t textLen = std::strlen(name);
  if (textLen > MAX_NAME_TEXT) return 0;
  int len = 0;
  const char* p = name;
  // A lone leading "." ends the loop at once, giving the root name.
  while (*p && !(p[0] == '.' && p[1] == 0 && p == name)) {
    const char* dot = std::strchr(p, '.');
    const size_t label = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    if (label == 0 || label > 63) return 0;
    out[len++] = static_cast<uint8_t>(label);
    std::memcpy(out + len, p, label);
    len += static_cast<int>(label);
    if (!dot) break;
    p = dot + 1;
  }
  out[len++] = 0;
  return len;
}

// True when the label sequence `labels` equals the one written at `at`,
// following compression pointers within the data written so far.
bool SameLabels(const tmessage& m, const uint8_t* labels, int at) {
  const int end = WritePos(m);
  int jumps = 0;
  for (;;) {
    if (at >= end) return false;
    const uint8_t len = m._packet[at];
    if (len >= 64) {
      // The jump limit stops a loop of pointers in the written data from running forever.
      if (at + 1 >= end || ++jumps > MAX_POINTER_JUMPS) return false;
      at = (len & 0x3F) << 8 | m._packet[at + 1];
      continue;
    }
    if (len != labels[0]) return false;
    if (len == 0) return true;
    if (at + 1 + len > end || std::memcmp(m._packet + at + 1, labels + 1, len) != 0) return false;
    at += 1 + len;
    labels += 1 + len;
  }
}

// Writes a name at the write position, compressed against earlier labels;
// returns the bytes written. An impossible name is written as the root name.
int WriteName(tmessage& m, const char* name) {
  // WriteName does not check space itself; each caller reserves MAX_NAME_WIRE bytes first.
  uint8_t labels[MAX_NAME_TEXT + 2];
  int len = ToLabels(name, labels);
  if (len == 0) {
    m._overflow = true;
    labels[0] = 0;
    len = 1;
  }
  int start = WritePos(m);
  int out = start;
  int i = 0;
  while (labels[i] != 0) {
    // Each remaining suffix is compared with every remembered position. Example:
    // "_http._tcp.local." written at 12 leaves labels at 12, 18 and 23, so "host.local." writes
    // "host" and then the pointer C0 17 to offset 23.
    for (int k = 0; k < m._label; ++k)
      if (SameLabels(m, labels + i, m._labels[k])) {
        Put16(m._packet + out, static_cast<uint16_t>(0xC000 | m._labels[k]));
        SetWritePos(m, out + 2);
        return out + 2 - start;
      }
    const int labelLen = labels[i] + 1;
    std::memcpy(m._packet + out, labels + i, labelLen);
    // Positions are remembered only up to MESSAGE_LABEL_POSITIONS; later labels are written in
    // full and cannot be pointed at.
    if (m._label < MESSAGE_LABEL_POSITIONS) m._labels[m._label++] = static_cast<tstore>(out);
    out += labelLen;
    i += labelLen;
    SetWritePos(m, out);
  }
  m._packet[out++] = 0;
  SetWritePos(m, out);
  return out - start;
}

// Every name is at most 257 bytes in label form.
constexpr int MAX_NAME_WIRE = MAX_NAME_TEXT + 2;

// Writes the name and the 8 bytes of type, class and TTL; the record is only complete once an
// AppendRdata function writes its length and data.
void AppendRecordHead(tmessage& m, const char* name, uint16_t type, uint32_t ttl, uint16_t _class) {
  WriteName(m, name);
  const int pos = WritePos(m);
  Put16(m._packet + pos, type);
  Put16(m._packet + pos + 2, _class);
  Put32(m._packet + pos + 4, ttl);
  SetWritePos(m, pos + 8);
}

// Writes an empty record data (length 0) when the real one does not fit.
bool RdataRoom(tmessage& m, int size) {
  if (Room(m, 2 + size)) return true;
  // With no room even for the length field, nothing is written, leaving only _overflow set.
  if (WritePos(m) + 2 <= MAX_PACKET_LEN) {
    Put16(m._packet + WritePos(m), 0);
    SetWritePos(m, WritePos(m) + 2);
  }
  return false;
}

} // namespace

void tmessage::Clear() {
  id = 0;
  header = theader{};
  qdcount = ancount = nscount = arcount = 0;
  qd = nullptr;
  an = ns = ar = nullptr;
  _buf = nullptr;
  std::memset(_labels, 0, sizeof(_labels));
  _len = 0;
  _label = 0;
  _overflow = false;
  std::memset(_packet, 0, sizeof(_packet));
}

void ParseMessage(tmessage& message, const uint8_t* datagram) {
  message.Clear();
  tParser(message, datagram).Run();
}

void ParseDatagram(tmessage& message, tReceiveBuffer& buffer, size_t length) {
  // The parser reads up to MAX_PACKET_LEN whatever the datagram's length, so the tail is zeroed
  // and reads past the data end names instead of meeting bytes of an earlier datagram.
  if (length < buffer.size()) std::memset(buffer.data() + length, 0, buffer.size() - length);
  ParseMessage(message, buffer.data());
}

void AppendQuestion(tmessage& message, const char* name, uint16_t type, uint16_t _class) {
  if (!Room(message, MAX_NAME_WIRE + 4)) return;
  // The count is raised before writing because Room has just made sure the whole question fits.
  ++message.qdcount;
  WriteName(message, name);
  const int pos = WritePos(message);
  Put16(message._packet + pos, type);
  Put16(message._packet + pos + 2, _class);
  SetWritePos(message, pos + 4);
}

void AppendAnswer(tmessage& message, const char* name, uint16_t type, bool dontkill, uint32_t ttl,
                  uint16_t _class) {
  // A TTL of 0 is a goodbye, and a dontkill record never sends one, so nothing is written at all.
  if (dontkill && ttl == 0) return;
  if (!Room(message, MAX_NAME_WIRE + 10)) return;
  ++message.ancount;
  AppendRecordHead(message, name, type, ttl, _class);
}

void AppendAuthority(tmessage& message, const char* name, uint16_t type, uint32_t ttl,
                     uint16_t _class) {
  if (!Room(message, MAX_NAME_WIRE + 10)) return;
  ++message.nscount;
  AppendRecordHead(message, name, type, ttl, _class);
}

void AppendRdataAddress(tmessage& message, uint32_t ip) {
  if (!RdataRoom(message, 4)) return;
  const int pos = WritePos(message);
  Put16(message._packet + pos, 4);
  Put32(message._packet + pos + 2, ip);
  SetWritePos(message, pos + 6);
}

void AppendRdataName(tmessage& message, const char* name) {
  // The length field is reserved first and filled once WriteName reports the compressed name's
  // size.
  if (!RdataRoom(message, MAX_NAME_WIRE)) return;
  const int pos = WritePos(message);
  SetWritePos(message, pos + 2);
  const int len = WriteName(message, name);
  Put16(message._packet + pos, static_cast<uint16_t>(len));
}

void AppendRdataService(tmessage& message, uint16_t priority, uint16_t weight, uint16_t port,
                        const char* name) {
  if (!RdataRoom(message, 6 + MAX_NAME_WIRE)) return;
  const int pos = WritePos(message);
  Put16(message._packet + pos + 2, priority);
  Put16(message._packet + pos + 4, weight);
  Put16(message._packet + pos + 6, port);
  SetWritePos(message, pos + 8);
  const int len = WriteName(message, name);
  // The 6 bytes of priority, weight and port come before the name.
  Put16(message._packet + pos, static_cast<uint16_t>(len + 6));
}

void AppendRdataRaw(tmessage& message, const uint8_t* bytes, size_t length) {
  // The length is checked before the cast to int, so a huge size_t cannot wrap into a small value.
  if (length > MAX_PACKET_LEN || !RdataRoom(message, static_cast<int>(length))) return;
  const int pos = WritePos(message);
  Put16(message._packet + pos, static_cast<uint16_t>(length));
  if (length) std::memcpy(message._packet + pos + 2, bytes, length);
  SetWritePos(message, pos + 2 + static_cast<int>(length));
}

// The header goes in last because the counts grow while records are appended; flags are masked to
// their field widths.
const uint8_t* MessagePacket(tmessage& message) {
  uint8_t* p = message._packet;
  const theader& h = message.header;
  Put16(p, message.id);
  p[2] = static_cast<uint8_t>((h.qr & 1) << 7 | (h.opcode & 0x0F) << 3 | (h.aa & 1) << 2 |
                              (h.tc & 1) << 1 | (h.rd & 1));
  p[3] = static_cast<uint8_t>((h.ra & 1) << 7 | (h.z & 7) << 4 | (h.rcode & 0x0F));
  Put16(p + 4, message.qdcount);
  Put16(p + 6, message.ancount);
  Put16(p + 8, message.nscount);
  Put16(p + 10, message.arcount);
  return p;
}

// The write position is the length of the message built so far, header included.
int MessageLength(const tmessage& message) {
  return WritePos(message);
}

} // namespace orvanet
