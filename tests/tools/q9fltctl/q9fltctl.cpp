// q9fltctl [--drop]: a client of the relay service's control interface over
// one connection. Each line of standard input is one procedure:
//   open | close
//   add-rule HEX | remove-rule HEX | enable-dynamic HEX | disable-dynamic   (HEX: 88 digits of a mapping rule)
//   add-static-a|add-static-w|remove-static-a|remove-static-w NAME ADDRESS
//   set-pattern-a|set-pattern-w SERVERS PATTERNS | remove-pattern
//   set-suffix-a|set-suffix-w SUFFIX [FLAG] | remove-suffix
//   set-option CODE VALUE (code 0 one byte, others two) | set-option-raw CODE HEX
//   set-excluded-a|set-excluded-w NAMES | remove-excluded
// and prints "COMMAND RESULT", or "COMMAND rpc STATUS" when the call failed in
// the runtime. Calls name the context opened last. At the end of input the
// open contexts are closed; --drop just disconnects instead.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FltServiceWire.h"
#include "rpc/rpc.h"
#include "win/codepage.h"

namespace {

using namespace fltwire;

// An odd number of digits is refused before out is touched; a bad digit further on leaves the
// bytes decoded so far. "0aFF" gives 0x0A, 0xFF.
bool FromHex(const std::string& hex, std::vector<std::uint8_t>* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Both characters are checked first because stoul alone would take "+5", or stop quietly at
    // the g of "5g".
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    out->push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// The form tells Parse how many words follow the name and which fields of Arguments they fill; the
// procedure goes into the call unchanged.
struct Command {
  std::uint16_t procedure;
  enum { kNothing, kRule, kTwo, kSuffix, kOption, kOptionRaw, kOne } form;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"open", {kOpen, Command::kNothing}},
      {"close", {kClose, Command::kNothing}},
      {"add-rule", {kAddMappingRule, Command::kRule}},
      {"remove-rule", {kRemoveMappingRule, Command::kRule}},
      {"enable-dynamic", {kEnableDynamicMapping, Command::kRule}},
      {"disable-dynamic", {kDisableDynamicMapping, Command::kNothing}},
      {"add-static-a", {kAddStaticEntryA, Command::kTwo}},
      {"add-static-w", {kAddStaticEntryW, Command::kTwo}},
      {"remove-static-a", {kRemoveStaticEntryA, Command::kTwo}},
      {"remove-static-w", {kRemoveStaticEntryW, Command::kTwo}},
      {"set-pattern-a", {kSetVPNDNSAccessPatternA, Command::kTwo}},
      {"set-pattern-w", {kSetVPNDNSAccessPatternW, Command::kTwo}},
      {"remove-pattern", {kRemoveVPNDNSAccessPattern, Command::kNothing}},
      {"set-suffix-a", {kSetVPNDNSSuffixA, Command::kSuffix}},
      {"set-suffix-w", {kSetVPNDNSSuffixW, Command::kSuffix}},
      {"remove-suffix", {kRemoveVPNDNSSuffix, Command::kNothing}},
      {"set-option", {kSetOption, Command::kOption}},
      {"set-option-raw", {kSetOption, Command::kOptionRaw}},
      {"set-excluded-a", {kSetExcludedDomainNamesA, Command::kOne}},
      {"set-excluded-w", {kSetExcludedDomainNamesW, Command::kOne}},
      {"remove-excluded", {kRemoveExcludedDomainNames, Command::kNothing}},
  };
  return commands;
}

// The call's arguments from the line's words; false when they do not fit the command.
bool Parse(const Command& c, const std::vector<std::string>& w, Arguments* a) {
  // The -a and -w commands fill the same wide fields from UTF-8 words; they differ only in the
  // procedure number.
  auto text = [](const std::string& s) { return Utf8ToWide(s.c_str()); };
  switch (c.form) {
    case Command::kNothing: return w.size() == 1;
    case Command::kRule: {
      std::vector<std::uint8_t> bytes;
      // The exact size check keeps the memcpy below inside the rule: 88 digits make the 44 bytes
      // it copies.
      if (w.size() != 2 || !FromHex(w[1], &bytes) || bytes.size() != sizeof a->rule) return false;
      std::memcpy(&a->rule, bytes.data(), bytes.size());
      return true;
    }
    case Command::kTwo:
      if (w.size() != 3) return false;
      a->first = text(w[1]);
      a->second = text(w[2]);
      return true;
    case Command::kSuffix:
      if (w.size() != 2 && w.size() != 3) return false;
      a->first = text(w[1]);
      // Without the third word the flag is 0. A word that is no number makes stoul throw, which
      // main turns into a usage line.
      a->flag = w.size() == 3 ? static_cast<std::uint8_t>(std::stoul(w[2])) : 0;
      return true;
    case Command::kOption: {
      if (w.size() != 3) return false;
      a->code = static_cast<std::uint16_t>(std::stoul(w[1]));
      unsigned long v = std::stoul(w[2]);
      // Low byte first: value 300 (0x012C) for code 3 becomes 2C 01, while code 0 sends one byte
      // only.
      a->data.push_back(static_cast<std::uint8_t>(v));
      if (a->code != 0) a->data.push_back(static_cast<std::uint8_t>(v >> 8));
      return true;
    }
    case Command::kOptionRaw:
      if (w.size() != 3) return false;
      a->code = static_cast<std::uint16_t>(std::stoul(w[1]));
      // The digits alone decide how many bytes go out, whatever the code, unlike set-option, which
      // fixes the length by the code.
      return FromHex(w[2], &a->data);
    case Command::kOne:
      if (w.size() != 2) return false;
      a->first = text(w[1]);
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool drop = argc == 2 && std::strcmp(argv[1], "--drop") == 0;
  if (argc > 2 || (argc == 2 && !drop)) {
    std::fprintf(stderr, "usage: q9fltctl [--drop] < commands\n");
    return 2;
  }
  q9rpc::Binding binding(kEndpoint, InterfaceId());
  std::vector<std::uint64_t> contexts;
  // Sends one procedure and prints its one line. It also keeps contexts in step with what the
  // service answers, so a later line uses the right handle.
  auto call = [&](const std::string& name, std::uint16_t procedure, const Arguments& a) {
    q9rpc::Writer in;
    WriteArguments(procedure, a, in);
    std::vector<std::uint8_t> out;
    // The newest context is at the back. With none open the call still goes out, with handle 0,
    // and its outcome is printed like any other.
    std::uint64_t context = contexts.empty() ? 0 : contexts.back();
    std::uint64_t answered = 0;
    long status = binding.Call(procedure, procedure == kOpen ? 0 : context, in, &out, &answered);
    std::int32_t result = 0;
    q9rpc::Reader reader(out.data(), out.size());
    // A good answer is exactly one 32-bit result. A shorter or longer one is reported as an rpc
    // status, not as a result.
    if (status == 0 && (!reader.I32(&result) || !reader.Done())) status = q9rpc::RPC_S_PROTOCOL_ERROR;
    if (status != 0) {
      std::printf("%s rpc %ld\n", name.c_str(), status);
    } else {
      // Only an open with result 0 adds a context; after a failed one, later calls keep naming the
      // previous context.
      if (procedure == kOpen && result == 0) contexts.push_back(answered);
      // A close counts once the handle comes back as 0. Otherwise the context stays at the back
      // and the next call names it again.
      if (procedure == kClose && answered == 0 && !contexts.empty()) contexts.pop_back();
      std::printf("%s %d\n", name.c_str(), static_cast<int>(result));
    }
    // Flushed for each line, so a program driving this through pipes can read the answer before it
    // sends the next command.
    std::fflush(stdout);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    auto it = Commands().find(w[0]);
    Arguments a;
    bool ok = false;
    if (it != Commands().end()) {
      try {
        // stoul throws for words that are no number or out of range; caught here, that costs one
        // usage line and not the whole run.
        ok = Parse(it->second, w, &a);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      std::printf("%s usage\n", w[0].c_str());
      std::fflush(stdout);
      continue;
    }
    call(w[0], it->second.procedure, a);
  }
  if (drop) return 0;
  // Closes from the newest to the oldest, printing a close line for each.
  while (!contexts.empty()) {
    std::size_t before = contexts.size();
    call("close", kClose, Arguments{});
    // A close that failed leaves the list as it was; dropping the context here is what lets the
    // loop end.
    if (contexts.size() == before) contexts.pop_back();
  }
  return 0;
}
