/*
 * Tests the datagram parser and the message builder. Parse tests write datagrams as hex, parse
 * them through tParsed, and then check header bits, record counts, decoded fields and the text or
 * bytes reached through Text and Bytes. Build tests append questions, answers, authority records
 * and record data to a tmessage. They compare the bytes from Built with the expected hex, and
 * often parse those bytes back. Malformed, truncated and oversized inputs must leave the counts
 * lowered, or set _overflow, while the bytes stay well formed.
 */
#include "discovery/Message.h"

#include "HexBytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvanet {
namespace {

using test::Hex;

// A typical response to a browse: PTR, SRV, TXT and A answers, AAAA and an
// unknown type as additional records. Offsets: _apple-midi at 12, Studio at
// 46, host at 73 (0x49), local at 29 (0x1D).
const char* kResponse =
    "0000 8400 0000 0004 0000 0002"
    // PTR _apple-midi._udp.local. -> Studio + pointer to 12
    "0B '_apple-midi' 04 '_udp' 05 'local' 00 000C 0001 00001194 0009  06 'Studio' C00C"
    // SRV Studio... prio 0 weight 0 port 5004 target host + pointer to local
    "C02E 0021 8001 00000078 000D  0000 0000 138C 04 'host' C01D"
    // TXT Studio... one empty string
    "C02E 0010 8001 00001194 0001  00"
    // A host.local. 192.168.1.2
    "C049 0001 8001 00000078 0004  C0A80102"
    // AAAA host.local.
    "C049 001C 8001 00000078 0010  FE80 0000 0000 0000 0211 22FF FE33 4455"
    // NSEC (not decoded)
    "C02E 002F 8001 00000078 0002  ABCD";

// Parses a byte vector in one step; the parsed tmessage is held on the heap through unique_ptr.
struct tParsed {
  tReceiveBuffer buf{};
  std::unique_ptr<tmessage> m = std::make_unique<tmessage>();
  explicit tParsed(const std::vector<uint8_t>& bytes) {
    std::memcpy(buf.data(), bytes.data(), std::min(bytes.size(), buf.size()));
    ParseDatagram(*m, buf, bytes.size());
  }
};

// The wire bytes of a built message: MessageLength bytes starting at MessagePacket.
std::vector<uint8_t> Built(tmessage& m) {
  const uint8_t* p = MessagePacket(m);
  return {p, p + MessageLength(m)};
}

TEST(MessageParse, TypicalResponseDecodesEveryKnownType) {
  tParsed p(Hex(kResponse));
  const tmessage& m = *p.m;
  EXPECT_EQ(m.header.qr, 1);
  EXPECT_EQ(m.header.aa, 1);
  ASSERT_EQ(m.ancount, 4);
  ASSERT_EQ(m.arcount, 2);

  EXPECT_STREQ(m.Text(m.an[0].name), "_apple-midi._udp.local.");
  EXPECT_EQ(m.an[0]._type, QTYPE_PTR);
  // TTL 0x00001194 from the record is 4500.
  EXPECT_EQ(m.an[0].ttl, 4500u);
  EXPECT_STREQ(m.Text(m.an[0].known.ptr.name), "Studio._apple-midi._udp.local.");
  // The PTR data is the uncompressed target in label form.
  const auto labels = Hex("06 'Studio' 0B '_apple-midi' 04 '_udp' 05 'local' 00");
  ASSERT_EQ(m.an[0].rdlength, labels.size());
  EXPECT_EQ(std::vector<uint8_t>(m.Bytes(m.an[0].rdata), m.Bytes(m.an[0].rdata) + labels.size()),
            labels);

  EXPECT_EQ(m.an[1]._type, QTYPE_SRV);
  // Class 0x8001 is class 1 with the top bit set; mDNS uses that bit as the cache-flush flag, and
  // it is kept as part of _class.
  EXPECT_EQ(m.an[1]._class, 0x8001);
  // Port 0x138C is 5004.
  EXPECT_EQ(m.an[1].known.srv.port, 5004);
  EXPECT_STREQ(m.Text(m.an[1].known.srv.name), "host.local.");

  EXPECT_EQ(m.an[2]._type, QTYPE_TXT);
  EXPECT_EQ(m.an[2].rdlength, 1);
  EXPECT_EQ(m.Bytes(m.an[2].rdata)[0], 0);

  // The address is held in host order, so C0A80102 gives 0xC0A80102 and the text form 192.168.1.2.
  EXPECT_EQ(m.an[3].known.a.ip, 0xC0A80102u);
  EXPECT_STREQ(m.Text(m.an[3].known.a.name), "192.168.1.2");
  EXPECT_STREQ(m.Text(m.ar[0].known.aaaa.name), "FE80:0000:0000:0000:0211:22FF:FE33:4455");
  // Type 0x002F is left undecoded; its 2 data bytes stay reachable as raw bytes.
  EXPECT_EQ(m.ar[1]._type, 47);
  EXPECT_EQ(m.ar[1].rdlength, 2);
  EXPECT_EQ(m.Bytes(m.ar[1].rdata)[1], 0xCD);
}

TEST(MessageParse, RepeatedNamesShareOneStoredCopy) {
  tParsed p(Hex(kResponse));
  const tmessage& m = *p.m;
  // The SRV owner, the TXT owner and the PTR target are one stored text.
  EXPECT_EQ(m.an[1].name, m.an[0].known.ptr.name);
  EXPECT_EQ(m.an[2].name, m.an[0].known.ptr.name);
  EXPECT_EQ(m.an[3].name, m.an[1].known.srv.name);
  EXPECT_EQ(m.ar[0].name, m.an[1].known.srv.name);
}

TEST(MessageParse, HeaderBits) {
  struct Case {
    const char* flags;
    theader h;
  };
  // Fields are in the order qr, opcode, aa, tc, rd, ra, z, rcode. For "2830", the first byte 0010
  // 1000 gives qr 0, opcode 0101 = 5, and aa, tc and rd 0. The second byte 0011 0000 gives ra 0, z
  // 011 = 3 and rcode 0.
  const Case cases[] = {
      {"8400", {1, 0, 1, 0, 0, 0, 0, 0}}, {"7FFF", {0, 15, 1, 1, 1, 1, 7, 15}},
      {"0180", {0, 0, 0, 0, 1, 1, 0, 0}}, {"0205", {0, 0, 0, 1, 0, 0, 0, 5}},
      {"2830", {0, 5, 0, 0, 0, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const auto bytes = Hex(std::string("1234") + c.flags + "0000 0000 0000 0000");
    tParsed p(bytes);
    const theader& h = p.m->header;
    EXPECT_EQ(p.m->id, 0x1234);
    EXPECT_EQ(
        std::vector<int>({h.qr, h.opcode, h.aa, h.tc, h.rd, h.ra, h.z, h.rcode}),
        std::vector<int>({c.h.qr, c.h.opcode, c.h.aa, c.h.tc, c.h.rd, c.h.ra, c.h.z, c.h.rcode}));
    tmessage out;
    out.id = 0x1234;
    out.header = c.h;
    // Building the same header must give back the same 12 bytes, so parsing and building agree bit
    // for bit.
    EXPECT_EQ(Built(out), bytes);
  }
}

// Malformed input: the parse keeps what came before the fault and lowers the counts.
TEST(MessageParse, MalformedInputStopsSafely) {
  // A label of the maximum 63 bytes. Five of them take 5 × 64 = 320 bytes, over the 255-byte name
  // limit.
  const std::string long63 = "3F '" + std::string(63, 'x') + "'";
  struct Case {
    const char* what;
    std::string bytes;
    int qd, an;
  };
  // 0x0258 is 600 answers. In the loop case, C00E at offset 12 points to 14, and C00C at 14 points
  // back to 12.
  const Case cases[] = {
      {"600 records are not parsed at all", "0000 8400 0000 0258 0000 0000", 0, 0},
      {"pointer to itself", "0000 0000 0001 0000 0000 0000  C00C 0001 0001", 0, 0},
      {"pointer loop of two", "0000 0000 0001 0000 0000 0000  C00E C00C 0001 0001", 0, 0},
      {"name over 255 characters",
       "0000 0000 0001 0000 0000 0000" + long63 + long63 + long63 + long63 + long63 + "00 00010001",
       0, 0},
      {"record data past the buffer",
       "0000 8400 0001 0001 0000 0000  01 'q' 00 0001 0001  C00C 0001 0001 00000078 FFFF", 1, 0},
      {"second record truncated by a bad name",
       "0000 8400 0000 0002 0000 0000  01 'a' 00 0001 0001 00000078 0004 0A000001  C0 1D", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tParsed p(Hex(c.bytes));
    EXPECT_EQ(p.m->qdcount, c.qd);
    EXPECT_EQ(p.m->ancount, c.an);
    EXPECT_EQ(p.m->nscount + p.m->arcount, 0);
  }
}

TEST(MessageParse, PointerBeyondTheBufferEndsAtItsLastByte) {
  // Pointer FFFF aims at offset 0x3FFF, past the data; the name ends empty, and 000C is still read
  // as the type.
  tParsed p(Hex("0000 0000 0001 0000 0000 0000  FFFF 000C 0001"));
  ASSERT_EQ(p.m->qdcount, 1);
  EXPECT_STREQ(p.m->Text(p.m->qd[0].name), "");
  EXPECT_EQ(p.m->qd[0]._type, QTYPE_PTR);
}

TEST(MessageParse, ShortDatagramNeverShowsRecordsOfAnEarlierOne) {
  tReceiveBuffer buf{};
  const auto full = Hex(kResponse);
  std::memcpy(buf.data(), full.data(), full.size());
  auto m = std::make_unique<tmessage>();
  ParseDatagram(*m, buf, full.size());
  ASSERT_EQ(m->ancount, 4);
  // The same header and first record again, cut off after 55 bytes.
  ParseDatagram(*m, buf, 55);
  for (int i = 0; i < m->ancount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(m->an[i]._type, QTYPE_SRV);
    EXPECT_NE(m->an[i]._type, QTYPE_A);
  }
  for (int i = 0; i < m->arcount; ++i) EXPECT_EQ(m->ar[i]._type, 0);
}

TEST(MessageBuild, EmptyMessageIsTwelveBytes) {
  tmessage m;
  EXPECT_EQ(MessageLength(m), 12);
  // A goodbye here appends nothing: neither the bytes nor ancount change.
  AppendAnswer(m, "gone.local.", QTYPE_PTR, true, 0, 1); // suppressed goodbye
  EXPECT_EQ(MessageLength(m), 12);
  EXPECT_EQ(m.ancount, 0);
}

TEST(MessageBuild, SharedSuffixBecomesPointer) {
  tmessage m;
  m.header.qr = m.header.aa = 1;
  const uint8_t none[] = {0};
  AppendAnswer(m, "a._apple-midi._udp.local.", QTYPE_TXT, false, 120, 1);
  AppendRdataRaw(m, none, 1);
  // Even without the trailing dot, the suffix matches. It becomes C00E, pointing to offset 14,
  // where _apple-midi starts after "01 'a'".
  AppendAnswer(m, "b._apple-midi._udp.local", QTYPE_TXT, false, 120, 1);
  AppendRdataRaw(m, none, 1);
  EXPECT_EQ(Built(m),
            Hex("0000 8400 0000 0002 0000 0000"
                "01 'a' 0B '_apple-midi' 04 '_udp' 05 'local' 00 0010 0001 00000078 0001 00"
                "01 'b' C00E 0010 0001 00000078 0001 00"));
}

TEST(MessageBuild, RecordDataOfEveryKindRoundTrips) {
  tmessage m;
  m.header.qr = 1;
  AppendQuestion(m, "Studio._apple-midi._udp.local.", QTYPE_ANY, 0x8001);
  AppendAnswer(m, "_apple-midi._udp.local.", QTYPE_PTR, false, 120, 1);
  AppendRdataName(m, "Studio._apple-midi._udp.local.");
  AppendAnswer(m, "host.local.", QTYPE_A, false, 600, 0x8001);
  AppendRdataAddress(m, 0x0A000102);
  AppendAuthority(m, "Studio._apple-midi._udp.local.", QTYPE_SRV, 600, 0x8001);
  AppendRdataService(m, 1, 2, 5004, "host.local.");
  const auto bytes = Built(m);
  // The SRV target is a bare pointer to host.local.: rdlength 6 + 2.
  const size_t srvData = bytes.size() - 8;
  EXPECT_EQ(bytes[srvData - 2], 0);
  EXPECT_EQ(bytes[srvData - 1], 8);

  tParsed p(bytes);
  const tmessage& r = *p.m;
  ASSERT_EQ(r.qdcount, 1);
  ASSERT_EQ(r.ancount, 2);
  ASSERT_EQ(r.nscount, 1);
  EXPECT_EQ(r.qd[0]._class, 0x8001);
  EXPECT_STREQ(r.Text(r.an[0].known.ptr.name), "Studio._apple-midi._udp.local.");
  // 0x0A000102 reads as 10.0.1.2.
  EXPECT_STREQ(r.Text(r.an[1].known.a.name), "10.0.1.2");
  EXPECT_EQ(r.an[1].ttl, 600u);
  EXPECT_EQ(r.ns[0].known.srv.priority, 1);
  EXPECT_EQ(r.ns[0].known.srv.weight, 2);
  EXPECT_EQ(r.ns[0].known.srv.port, 5004);
  EXPECT_STREQ(r.Text(r.ns[0].known.srv.name), "host.local.");
}

TEST(MessageBuild, OversizedPiecesStayWellFormed) {
  tmessage m;
  AppendAnswer(m, "x.local.", QTYPE_TXT, false, 1, 1);
  std::vector<uint8_t> huge(MAX_PACKET_LEN);
  AppendRdataRaw(m, huge.data(), huge.size());
  // A label of 64 bytes cannot be written; the root name takes its place.
  AppendAnswer(m, (std::string(64, 'y') + ".local.").c_str(), QTYPE_TXT, false, 1, 1);
  AppendRdataRaw(m, huge.data(), 1);
  EXPECT_TRUE(m._overflow);
  EXPECT_EQ(Built(m), Hex("0000 0000 0000 0002 0000 0000"
                          "01 'x' 05 'local' 00 0010 0001 00000001 0000"
                          "00 0010 0001 00000001 0001 00"));
}

} // namespace
} // namespace orvanet
