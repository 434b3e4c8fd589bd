/*
 * Checks the DNS message codec byte by byte: decoding and encoding names, reading whole messages,
 * refusing broken ones and writing messages back. Messages are built as hex text, with Header
 * supplying the first twelve bytes and the records appended behind it, then turned into bytes and
 * passed to DNSMessage::read. Name functions are also called directly, without a message around
 * them. ReadThenWrite runs read and write in one go and leaves the parsed message with the caller,
 * so a test can inspect both the records and the output. Failure tests compare the exact log lines
 * too, in the order they appear, the innermost function first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DNSMessage.h"
#include "dns_test_util.h"

namespace {

using dnstest::Bytes;
using dnstest::FromHex;
using dnstest::ShortLines;
using dnstest::ToHex;

// A header: id 0x1234, the flags, the four counts.
std::string Header(int qd, int an = 0, int ns = 0, int ar = 0, const char* flags = "0100") {
  // Two digits a byte make 24 characters: id, flags and four counts of four digits each. The first
  // record therefore starts at offset 12, which is why so many tests point at it with c00c. The
  // counts are only claims; tests pass figures that don't match the records appended.
  char buf[32];
  std::snprintf(buf, sizeof buf, "1234%s%04x%04x%04x%04x", flags, qd, an, ns, ar);
  return buf;
}

// A missing record gives a visible marker instead of a null dereference, so two lists can be
// compared by name without a check first.
std::u16string NameOf(const DNS_RR* rr) { return rr ? std::u16string(rr->name) : u"<none>"; }

// --- names ---------------------------------------------------------------------

// RFC 1035 section 4.1.4: F.ISI.ARPA at 20, FOO.F.ISI.ARPA at 40 (pointer to 20),
// ARPA at 64 (pointer to 26), the root at 92.
Bytes Rfc1035Example() {
  // The zero fill is part of the example: the byte at 92 is never set, and as a zero length byte
  // it is the root name.
  Bytes m(100, 0);
  // Twelve bytes, offsets 20 to 31, so decoding resumes at 32. The ARPA label starts at 20 + 2 + 4
  // = 26, the target of the pointer at 64.
  Bytes f = FromHex("014603495349044152504100");
  std::copy(f.begin(), f.end(), m.begin() + 20);
  // The pointer c014 leads to offset 20. Label and pointer take six bytes, 40 to 45, so decoding
  // resumes at 46 although the rest of the name is read elsewhere.
  Bytes foo = FromHex("03464f4fc014");
  std::copy(foo.begin(), foo.end(), m.begin() + 40);
  m[64] = 0xC0;
  m[65] = 26;
  return m;
}

struct DecodeCase {
  int offset;
  std::u16string name;
  // Offset of the first byte after the name where it began, not where a followed pointer ended.
  int next;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << "offset " << c.offset; }

class DnsDecodeRfcExample : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DnsDecodeRfcExample, NameAndResumeOffset) {
  Bytes m = Rfc1035Example();
  char16_t out[kDnsNameChars];
  CaptureLog log;
  EXPECT_EQ(dns_decode_name(m.data(), GetParam().offset, static_cast<int>(m.size()), out, kDnsNameChars),
            GetParam().next);
  EXPECT_EQ(std::u16string(out), GetParam().name);
  EXPECT_TRUE(log.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Rfc1035, DnsDecodeRfcExample,
                         ::testing::Values(DecodeCase{20, u"F.ISI.ARPA", 32}, DecodeCase{40, u"FOO.F.ISI.ARPA", 46},
                                           DecodeCase{64, u"ARPA", 66}, DecodeCase{92, u"", 93}));

TEST(DnsDecodeName, BytesWidenWithoutSignAndNamesStopAt255Characters) {
  char16_t out[kDnsNameChars];
  // A single label holding the byte 0xE9. Widened through a signed char it would come out as
  // 0xFFE9.
  Bytes m = FromHex("01e900");
  EXPECT_EQ(dns_decode_name(m.data(), 0, 3, out, kDnsNameChars), 3);
  EXPECT_EQ(out[0], char16_t{0x00E9});
  EXPECT_EQ(out[1], 0);
  // A zero byte first in a later label ends the text before that label's dot.
  Bytes zero = FromHex("0161010000");
  EXPECT_EQ(dns_decode_name(zero.data(), 0, 5, out, kDnsNameChars), 5);
  EXPECT_EQ(std::u16string(out), u"a");

  // Four labels of 63 bytes: 255 characters fit; one more label does not.
  std::string label = "3f" + std::string(126, '6');
  // Each label is a length byte and 63 letters, so the wire form is 4 * 64 + 1 = 257 bytes, while
  // the text is 4 * 63 letters plus 3 dots = 255 characters.
  Bytes full = FromHex(label + label + label + label + "00");
  EXPECT_EQ(dns_decode_name(full.data(), 0, static_cast<int>(full.size()), out, kDnsNameChars), 257);
  EXPECT_EQ(std::u16string(out).size(), 255u);
  // One more label adds a dot and a letter, which would make 257 characters.
  Bytes over = FromHex(label + label + label + label + "016100");
  CaptureLog log;
  EXPECT_EQ(dns_decode_name(over.data(), 0, static_cast<int>(over.size()), out, kDnsNameChars), -1);
  EXPECT_EQ(ShortLines(log), std::vector<std::string>{"dns_decode_name: Bad QNAME length"});
}

struct EncodeCase {
  std::u16string name;
  // Expected from both dns_encode_name and dns_encoded_name_size, which must agree on the size as
  // well as on the refusal (-1).
  int result;
  // Left empty where the bytes are not compared: in the refused rows and in the 255-byte row,
  // which checks the size alone.
  std::string hex;  // what is written
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name.size() << " characters: " << dnstest::Narrow(c.name.substr(0, 12).c_str());
}

class DnsEncodeName : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(DnsEncodeName, WritesOrRefuses) {
  std::uint8_t out[300];
  // Filled with a value other than zero, so a terminating zero byte the encoder failed to write
  // would show up in the hex comparison.
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(dns_encode_name(GetParam().name.c_str(), out, sizeof out), GetParam().result);
  if (!GetParam().hex.empty()) {
    EXPECT_EQ(ToHex(out, GetParam().result), GetParam().hex);
  }
  EXPECT_EQ(dns_encoded_name_size(GetParam().name.c_str()), GetParam().result);
}

// The longest label allowed. Adding one character gives the refused names here and in the writing
// tests; four labels of 63, 63, 63 and 61 encode to 3 * 64 + 62 + 1 = 255 bytes, the largest size
// accepted, and a last label of 62 is refused.
const std::u16string k63(63, u'x');
std::string Hex63() {
  std::string s = "3f";
  for (int i = 0; i < 63; ++i) s += "78";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Names, DnsEncodeName,
    ::testing::Values(EncodeCase{u"", 1, "00"}, EncodeCase{u".", 1, "00"},
                      EncodeCase{u"abc.de", 8, "0361626302646500"},
                      EncodeCase{u"host.", 6, "04686f737400"},   // one trailing dot dropped
                      EncodeCase{u"\u00e9.x", 5, "01e9017800"},  // a unit up to 0xFF is its byte
                      EncodeCase{k63 + u".a", 67, Hex63() + "016100"},
                      EncodeCase{k63 + u"x.a", -1, ""},  // a label over 63 bytes
                      EncodeCase{u"a..b", -1, ""},       // an empty label inside
                      EncodeCase{u".example", -1, ""},   // an empty first label
                      EncodeCase{u"..", -1, ""},
                      EncodeCase{u"a\u0100", -1, ""},  // no byte for that unit
                      EncodeCase{k63 + u"." + k63 + u"." + k63 + u"." + std::u16string(61, u'y'), 255, ""},
                      EncodeCase{k63 + u"." + k63 + u"." + k63 + u"." + std::u16string(62, u'y'), -1, ""}));

TEST(DnsEncodeName, RefusesTooSmallABuffer) {
  std::uint8_t out[7];
  // The name needs 8 bytes, so this buffer is one short; even the root in the next call needs one
  // byte.
  EXPECT_EQ(dns_encode_name(u"abc.de", out, 7), -1);
  EXPECT_EQ(dns_encode_name(u"", out, 0), -1);
}

// --- hostile and broken messages ---------------------------------------------------

struct HostileCase {
  const char* what;
  std::string hex;
  // The complete expected log in order: the name decoder's line first, then the record's, then the
  // message's, which names the record's index and its set.
  std::vector<std::string> lines;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class DnsHostileMessage : public ::testing::TestWithParam<HostileCase> {};

TEST_P(DnsHostileMessage, FailsWithItsLines) {
  Bytes m = FromHex(GetParam().hex);
  CaptureLog log(1);
  DNSMessage message;
  EXPECT_EQ(message.read(m.data(), static_cast<int>(m.size())), -1) << GetParam().what;
  EXPECT_EQ(ShortLines(log), GetParam().lines) << GetParam().what;
}

// Logged when a pointer leads to itself, forward, past the end, or is cut after its first byte. A
// backward loop ends with the length line instead: in 0161c00c at offset 12 the pointer goes back
// to 12, which is a permitted direction, but every round adds another "a" and dot to the name.
const char* kOffset = "dns_decode_name: Bad QNAME offset";
const char* kLength = "dns_decode_name: Bad QNAME length";
// Sets are numbered in wire order: 0 questions, 1 answers, 2 authority, 3 additional. With a count
// of two and one question present, record 0 reads well and record 1 fails at the end of the data.
// The RDATA case announces 4 bytes and supplies 2; the last case is 11 bytes, one short of a
// header.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsHostileMessage,
    ::testing::Values(
        HostileCase{"pointer to itself", Header(1) + "c00c00010001", {kOffset, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"forward pointer", Header(1) + "c00e01610000010001", {kOffset, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"pointer in the last byte", Header(1) + "c0", {kOffset, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"pointer past the end", Header(1) + "c0ff00010001", {kOffset, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"label past the end", Header(1) + "056162", {kLength, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"backward pointer loop", Header(1) + "0161c00c00010001", {kLength, "DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"counts above the records", Header(2) + "016100" "00010001", {kLength, "DNSMessage::read: Failed to read RR 1 in set 0"}},
        HostileCase{"question cut in its type", Header(1) + "000001", {"DNSMessage::read: Failed to read RR 0 in set 0"}},
        HostileCase{"record cut in its fixed fields", Header(0, 1) + "00000100010000", {"DNSMessage::read: Failed to read RR 0 in set 1"}},
        HostileCase{"RDATA past the end", Header(0, 1) + "0000010001" "0000003c" "0004" "0a00",
                    {"DNS_RR::read: Bad RRDATA size", "DNSMessage::read: Failed to read RR 0 in set 1"}},
        HostileCase{"CNAME target past the end", Header(0, 0, 1) + "0000050001" "0000003c" "0002" "c0ff",
                    {kOffset, "DNS_RR::read: Bad RRDATA format", "DNSMessage::read: Failed to read RR 0 in set 2"}},
        HostileCase{"shorter than a header", "1234010000010000000000", {"DNSMessage::read: Bad packet size"}}));

// --- reading ---------------------------------------------------------------------

TEST(DnsReadMessage, EmptyHeaderReadsAsTwelveBytes) {
  // All four counts are zero, so nothing follows the header and each set's list has a null head.
  Bytes m(12, 0);
  DNSMessage message;
  EXPECT_EQ(message.read(m.data(), 12), 12);
  for (int set = 0; set < 4; ++set) EXPECT_EQ(message.records(set), nullptr);
}

TEST(DnsReadMessage, PointersChainsAndOddLabels) {
  // "a" at 12; "b" + pointer to 12 at 19; "c" + pointer to 19 at 27; a name
  // that is one pointer at 35; the root reached through a pointer at 41 (to the
  // zero at 14); a label with a zero byte inside at 47; the byte 0xE9 at 58.
  Bytes m = FromHex(Header(7) + "01610000010001" "0162c00c00010001" "0163c01300010001" "c01b00010001"
                    "c00e00010001" "0361006201630000010001" "01e90000010001");
  DNSMessage message;
  CaptureLog log(1);
  // The return value is the number of bytes consumed. Equality with the size shows that each
  // question resumed at the right place after its pointer.
  ASSERT_EQ(message.read(m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
  std::vector<std::u16string> names;
  for (const DNS_RR* rr = message.records(kDnsQuestions); rr; rr = rr->next.get()) names.push_back(NameOf(rr));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b.a", u"c.b.a", u"c.b.a", u"", u"a", u"\u00e9"}));
  EXPECT_TRUE(log.lines.empty());
  char16_t out[kDnsNameChars];
  EXPECT_EQ(dns_decode_name(m.data(), 27, static_cast<int>(m.size()), out, kDnsNameChars), 31);  // behind the first pointer
  EXPECT_EQ(dns_decode_name(m.data(), 35, static_cast<int>(m.size()), out, kDnsNameChars), 37);
  // The text stops at "a", but the position must still pass both labels and the final zero: 47 + 4
  // + 2 + 1 = 54. Stopping at the inner zero would misread all that follows.
  EXPECT_EQ(dns_decode_name(m.data(), 47, static_cast<int>(m.size()), out, kDnsNameChars), 54);  // the whole name
}

TEST(DnsReadMessage, HeaderTests) {
  // The standard test looks at the opcode bits alone, so the response 0x8180 still counts as
  // standard; the query test looks at the top bit alone, so 0x2800 is still a query.
  struct {
    std::uint16_t flags;
    bool standard, query;
  } cases[] = {{0x0100, true, true},   {0x0800, false, true}, {0x1000, false, true}, {0x2000, false, true},
               {0x2800, false, true},  {0x8180, true, false}, {0xA800, false, false}};
  for (auto c : cases) {
    DNSMessage m;
    m.flags = c.flags;
    EXPECT_EQ(m.isStandardQuery(), c.standard) << std::hex << c.flags;
    EXPECT_EQ(m.isQuery(), c.query) << std::hex << c.flags;
  }
  DNSMessage m;
  // Starting from all ones shows that the setter replaces the old flags and doesn't merely add to
  // them: only the response and recursion-available bits remain.
  m.flags = 0xFFFF;
  m.setResponseFlags();
  EXPECT_EQ(m.flags, 0x8080);
}

// --- writing ---------------------------------------------------------------------

std::string ReadThenWrite(const std::string& hex, DNSMessage& message) {
  Bytes m = FromHex(hex);
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
  // void. A failed write therefore yields an empty string.
  EXPECT_EQ(message.read(m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
  std::uint8_t out[65536];
  int n = message.write(out, sizeof out);
  EXPECT_GT(n, 0);
  return n > 0 ? ToHex(out, n) : "";
}

TEST(DnsWriteMessage, CnameTargetUncompressedMxDataUnchangedTcCleared) {
  // Question a/A; a CNAME a -> b.a (compressed); an MX of a whose RDATA holds a pointer.
  std::string body = "01610000010001"
                     "c00c000500010000003c0004" "0162c00c"
                     "c00c000f00010000003c0006" "000a0162c00c";
  DNSMessage message;
  std::string written = ReadThenWrite(Header(1, 2, 0, 0, "8780") + body, message);
  const DNS_RR* cname = message.records(kDnsAnswers);
  ASSERT_NE(cname, nullptr);
  EXPECT_EQ(std::u16string(cname->target), u"b.a");
  // The target is kept as text, not as raw bytes, so the received length of 4 is dropped and a new
  // one worked out on writing: 0162016100 is 5 bytes.
  EXPECT_EQ(cname->rdLength, 0);
  // Owner names are written in full, so c00c becomes 016100. The MX pointer is copied untouched
  // and still resolves here because the question's name is again at offset 12.
  EXPECT_EQ(written, Header(1, 2, 0, 0, "8580") + "01610000010001"
                         "016100000500010000003c0005" "0162016100"
                         "016100000f00010000003c0006" "000a0162c00c");
}

TEST(DnsWriteMessage, FlagsOtherThanTcAsStored) {
  for (const char* flags : {"ffff", "0200", "7a0f"}) {
    DNSMessage message;
    std::string written = ReadThenWrite(Header(0, 0, 0, 0, flags), message);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04x", std::stoi(flags, nullptr, 16) & ~0x0200);
    // The flags are the second group of four digits, behind the id; for example 7a0f comes back as
    // 780f.
    EXPECT_EQ(written.substr(4, 4), expected);
  }
}

TEST(DnsWriteMessage, LocalAnswerWithPtrAndAddress) {
  DNSMessage query;
  Bytes q = FromHex(Header(1) + "0131013001300331323707696e2d61646472046172706100000c0001");
  ASSERT_GT(query.read(q.data(), static_cast<int>(q.size())), 0);
  DNSMessage reply;
  reply.id = query.id;
  reply.setResponseFlags();
  DNS_RR* answer = reply.allocateAnswer(*query.records(kDnsQuestions));
  ASSERT_NE(answer, nullptr);
  answer->ttl = 600;
  const std::u16string host = u"host.example";
  ASSERT_TRUE(answer->setDataName(host.c_str(), static_cast<int>(host.size())));
  EXPECT_EQ(std::u16string(answer->target), host);
  // The question is added after the answer on purpose: the sets are separate lists, so the order
  // of the calls doesn't affect the wire order. Both allocate calls also raise the matching count.
  ASSERT_NE(reply.allocateQuery(*query.records(kDnsQuestions)), nullptr);
  EXPECT_EQ(reply.qdCount, 1);
  EXPECT_EQ(reply.anCount, 1);
  std::uint8_t out[512];
  int n = reply.write(out, sizeof out);
  ASSERT_GT(n, 0);
  // The written answer reads back with the name as its PTR target.
  DNSMessage back;
  ASSERT_EQ(back.read(out, n), n);
  EXPECT_EQ(back.flags, 0x8080);
  EXPECT_EQ(std::u16string(back.records(kDnsAnswers)->target), host);
  EXPECT_EQ(std::u16string(back.records(kDnsQuestions)->name), u"1.0.0.127.in-addr.arpa");
}

TEST(DnsWriteMessage, RecordDataSetters) {
  DNS_RR rr;
  const std::uint8_t addr[4] = {10, 0, 0, 1};
  ASSERT_TRUE(rr.setDataBytes(addr, 4));
  EXPECT_TRUE(rr.setDataBytes(nullptr, 0));  // size 0 keeps what is there
  ASSERT_EQ(rr.rdLength, 4);
  EXPECT_EQ(std::memcmp(rr.rdData.get(), addr, 4), 0);
  std::u16string badName = k63 + u"x";
  // A refused name must leave the record as it was; the copy taken next still carries the four
  // address bytes.
  EXPECT_FALSE(rr.setDataName(badName.c_str(), static_cast<int>(badName.size())));
  DNS_RR copy(rr);
  EXPECT_EQ(copy.next, nullptr);
  ASSERT_EQ(copy.rdLength, 4);
  // The copy must have its own buffer, or changing or freeing one record's data would affect the
  // other.
  EXPECT_NE(copy.rdData.get(), rr.rdData.get());
  EXPECT_EQ(std::memcmp(copy.rdData.get(), addr, 4), 0);
}

TEST(DnsWriteMessage, FailuresAndTheirLines) {
  DNSMessage message;
  DNS_RR question;
  // Seven characters and the terminator, two bytes each.
  std::memcpy(question.name, u"example", 16);
  question.type = 1;
  question.rrClass = 1;
  message.allocateQuery(question);
  std::uint8_t out[64];
  {
    CaptureLog log(1);
    // A header needs 12 bytes. With 20, the header leaves 8, while the question needs 9 for its
    // name plus 4 for type and class = 13. The full message is thus 12 + 13 = 25 bytes, and a
    // buffer of exactly that size is enough below.
    EXPECT_EQ(message.write(out, 11), -1);
    EXPECT_EQ(message.write(out, 20), -1);
    EXPECT_EQ(ShortLines(log), (std::vector<std::string>{"DNSMessage::write: Bad packet size",
                                                         "DNS_RR::write: Supplied buffer is too small: 8 instead of 13 needed",
                                                         "DNSMessage::write: Failed to write RR 0 in set 0"}));
  }
  EXPECT_EQ(message.write(out, 25), 25);
  DNS_RR cname(question);
  cname.type = kDnsTypeCNAME;
  std::u16string target = k63 + u"x";
  // Copied straight into the field, since setDataName refuses a label of 64 characters; this way
  // the error surfaces only in write.
  std::memcpy(cname.target, target.c_str(), (target.size() + 1) * sizeof(char16_t));
  message.allocateAnswer(cname);
  CaptureLog log(1);
  EXPECT_EQ(message.write(out, sizeof out), -1);
  EXPECT_EQ(ShortLines(log), (std::vector<std::string>{"DNS_RR::write: Failed to encode RR_DATA_NAME",
                                                       "DNSMessage::write: Failed to write RR 0 in set 1"}));
}

TEST(DnsWriteMessage, ReadWriteReadKeepsEverySection) {
  std::string hex = Header(1, 1, 1, 1, "8180") + "03777777076578616d706c650000010001"
                    "c00c000100010000012c00045db8d822"
                    "c010000200010000012c0006036e7331c010"
                    "0000291000000000000000";
  DNSMessage first;
  std::string written = ReadThenWrite(hex, first);
  DNSMessage second;
  std::string again = ReadThenWrite(written, second);
  // The second output is compared with the first, not with the input: the first write already
  // expands the pointers, so only from then on must the bytes stay the same.
  EXPECT_EQ(again, written);
  for (int set = 0; set < 4; ++set) {
    const DNS_RR* a = first.records(set);
    const DNS_RR* b = second.records(set);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(NameOf(a), NameOf(b));
    EXPECT_EQ(std::u16string(a->target), std::u16string(b->target));
    EXPECT_EQ(a->type, b->type);
    EXPECT_EQ(a->ttl, b->ttl);
  }
  // The name server's name arrived as "ns1" plus a pointer to offset 16, the "example" label of
  // the question, and must survive two reads as a whole name.
  EXPECT_EQ(std::u16string(second.records(kDnsAuthority)->target), u"ns1.example");
}

}  // namespace
