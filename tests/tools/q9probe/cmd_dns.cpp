// q9probe dns read|write HEX, q9probe dns revname NAME: the DNS relay's message
// codec and reverse-name reading from the command line.
#include <cstdio>
#include <string>

#include "DNSMessage.h"
#include "StaticHostEntry.h"
#include "m_log.h"
#include "m_type_conversion.h"
#include "probe.h"

namespace {

// The codec's error lines ("LEVEL, FILE, LINE, FUNCTION, MESSAGE\n") as
// "FUNCTION: MESSAGE" on standard output.
int PrintShortLine(const char* line) {
  std::string rest = q9probe::LogLineAfter(line, 3);
  std::size_t comma = rest.find(", ");
  if (comma != std::string::npos) rest.replace(comma, 2, ": ");
  return std::printf("%s\n", rest.c_str());
}

// The name in presentation form: printable ASCII as it is, other units as \DDD; the root as ".".
std::string Presentation(const char16_t* name) {
  if (!name[0]) return ".";
  std::string out;
  char buf[8];
  for (const char16_t* p = name; *p; ++p) {
    if (*p > 0x20 && *p < 0x7F && *p != u'\\') {
      out += static_cast<char>(*p);
    } else {
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(*p));
      out += buf;
    }
  }
  return out;
}

void PrintMessage(const DNSMessage& m) {
  static const char* const kSets[] = {"question", "answer", "authority", "additional"};
  std::printf("id 0x%04x flags 0x%04x\n", m.id, m.flags);
  std::printf("counts %u %u %u %u\n", m.qdCount, m.anCount, m.nsCount, m.arCount);
  for (int set = 0; set < 4; ++set) {
    for (const DNS_RR* rr = m.records(set); rr; rr = rr->next.get()) {
      std::printf("%s %s type %u class %u", kSets[set], Presentation(rr->name).c_str(), rr->type, rr->rrClass);
      if (set != kDnsQuestions) {
        std::printf(" ttl %u", rr->ttl);
        if (rr->type == kDnsTypeNS || rr->type == kDnsTypeCNAME || rr->type == kDnsTypePTR) {
          std::printf(" target %s", Presentation(rr->target).c_str());
        } else {
          std::printf(" rdata ");
          for (int i = 0; i < rr->rdLength; ++i) std::printf("%02x", rr->rdData[i]);
        }
      }
      std::printf("\n");
    }
  }
}

// q9probe dns read HEX: the message as read, then "read N"; or the error lines and -1.
// q9probe dns write HEX: the message read, then written back, as hex.
// q9probe dns revname NAME: the address text a reverse-lookup name stands for (empty line: none).
int Dns(const q9probe::Args& args) {
  if (args.size() != 2 || (args[0] != "read" && args[0] != "write" && args[0] != "revname"))
    return q9probe::Fail(87, "usage: dns read|write HEX, dns revname NAME");
  if (args[0] == "revname") {
    char16_t name[1024] = {};
    if (StringToWideChar(args[1].c_str(), name, 1024) != 0) return q9probe::Fail(87, "name too long");
    CStringW address = StaticHostEntry::ReverseNameToAddress(name);
    std::printf("%s\n", createString(address.GetString()).GetString());
    return 0;
  }
  std::string bytes;
  if (!q9probe::FromHex(args[1], bytes)) return q9probe::Fail(87, "not a hex block: " + args[1]);
  q9probe::ProbeLog log(1, PrintShortLine);
  DNSMessage message;
  int n = message.read(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  if (n < 0) {
    std::printf("-1\n");
    return 0;
  }
  if (args[0] == "read") {
    PrintMessage(message);
    std::printf("read %d\n", n);
    return 0;
  }
  std::string out(65536, '\0');
  int written = message.write(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<int>(out.size()));
  if (written < 0) {
    std::printf("-1\n");
    return 0;
  }
  for (int i = 0; i < written; ++i) std::printf("%02x", static_cast<unsigned char>(out[i]));
  std::printf("\n");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("dns", "read|write HEX, dns revname NAME", Dns);
