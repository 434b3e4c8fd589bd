// q9reg: reads and changes the settings store from the command line.
//   q9reg get HIVE KEY VALUE
//   q9reg set HIVE KEY VALUE TYPE DATA...
//   q9reg delete HIVE KEY [VALUE]
//   q9reg list HIVE KEY
// HIVE is HKCU or HKLM (or the long names); an empty VALUE is the key's
// default value. TYPE is sz, expand_sz, dword, qword, binary or multi_sz;
// numbers are decimal or 0x-hexadecimal, binary data is hexadecimal digits
// (pairs, optionally separated by spaces, commas or colons), and each DATA
// argument of a multi_sz is one of its strings.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "win/message.h"

namespace {

int Usage() {
  // Usage errors go to stderr and give exit code 2, while a failed operation gives 1.
  std::fprintf(stderr,
               "usage: q9reg get HIVE KEY VALUE\n"
               "       q9reg set HIVE KEY VALUE TYPE DATA...\n"
               "       q9reg delete HIVE KEY [VALUE]\n"
               "       q9reg list HIVE KEY\n"
               "HIVE: HKCU or HKLM; TYPE: sz, expand_sz, dword, qword, binary, multi_sz\n");
  return 2;
}

int Fail(const std::string& what, LONG rc) {
  std::string text = win::SystemMessage(static_cast<DWORD>(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::fprintf(stderr, "q9reg: %s: error %ld%s%s\n", what.c_str(), static_cast<long>(rc), text.empty() ? "" : ": ",
               text.c_str());
  return 1;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "q9reg: %s\n", what.c_str());
  return 1;
}

bool ParseHive(const std::string& s, HKEY& out) {
  std::string u;
  // The cast is needed because toupper is undefined for negative char values.
  for (char c : s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (u == "HKCU" || u == "HKEY_CURRENT_USER") out = HKEY_CURRENT_USER;
  else if (u == "HKLM" || u == "HKEY_LOCAL_MACHINE") out = HKEY_LOCAL_MACHINE;
  else return false;
  return true;
}

struct TypeName {
  const char* name;
  DWORD type;
};
// Set searches this table by name and TypeText by number, so a type added here is known to both;
// its data format must then be handled in Set and FormatData.
constexpr TypeName kTypes[] = {{"sz", REG_SZ},         {"expand_sz", REG_EXPAND_SZ}, {"dword", REG_DWORD},
                               {"qword", REG_QWORD},   {"binary", REG_BINARY},       {"multi_sz", REG_MULTI_SZ},
                               {"none", REG_NONE},     {"dword_be", REG_DWORD_BIG_ENDIAN}};

std::string TypeText(DWORD type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  // A type outside the table is still shown, for example type 8 as "type8".
  return "type" + std::to_string(type);
}

bool ParseNumber(const std::string& s, unsigned long long max, unsigned long long& out) {
  // strtoull itself accepts a sign and would turn "-1" into the largest value, so a sign in front
  // is refused first.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success. For a qword this check is
  // the only one that catches overflow, since no result can exceed that max.
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end && *end == 0 && out <= max;
}

// Separators are dropped before the digits are paired, so "01,02" and "0 102" give the same two
// bytes. Bytes are appended to out, and empty text succeeds with none.
bool ParseHex(const std::string& s, std::vector<BYTE>& out) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == ',' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// Turns stored bytes into text for Get and List. Numbers are shown in decimal, and whatever has no
// form of its own, or a number of the wrong length, is shown as hexadecimal digits.
std::string FormatData(DWORD type, const std::vector<BYTE>& d) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string s(d.begin(), d.end());
      // Stored strings may lack the final zero, so the search result decides whether there is
      // anything to cut off.
      std::size_t z = s.find('\0');
      return z == std::string::npos ? s : s.substr(0, z);
    }
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t i = 0;
      while (i < d.size()) {
        std::size_t j = i;
        while (j < d.size() && d[j]) ++j;
        // An empty string marks the end of the list. The bytes "a\0b\0\0" give "a" and "b" on two
        // lines; data without the final zeros ends at its size instead.
        if (j == i) break;
        if (!out.empty()) out += '\n';
        out.append(reinterpret_cast<const char*>(d.data()) + i, j - i);
        i = j + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (d.size() == 4) {
        // Lowest byte first: 01 02 00 00 prints 513. The top byte is made unsigned before the
        // shift so that it does not reach the sign bit of an int.
        std::snprintf(buf, sizeof buf, "%u", d[0] | d[1] << 8 | d[2] << 16 | static_cast<unsigned>(d[3]) << 24);
        return buf;
      }
      break;
    case REG_QWORD:
      if (d.size() == 8) {
        unsigned long long v = 0;
        // Goes from the last byte to the first, because the highest byte is stored last.
        for (int i = 7; i >= 0; --i) v = v << 8 | d[static_cast<std::size_t>(i)];
        std::snprintf(buf, sizeof buf, "%llu", v);
        return buf;
      }
      break;
    default:
      break;
  }
  std::string out;
  for (BYTE b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

int Get(HKEY hive, const std::string& key, const std::string& value) {
  HKEY k;
  LONG rc = RegOpenKeyExA(hive, key.c_str(), 0, KEY_QUERY_VALUE, &k);
  if (rc != ERROR_SUCCESS) return Fail("cannot open key " + key, rc);
  DWORD type = 0, size = 0;
  // Asks only for the size, which the loop then allocates.
  rc = RegQueryValueExA(k, value.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  // The value may grow between the two queries. ERROR_MORE_DATA then leaves the new size in size,
  // and the loop tries again with a larger buffer; other errors end it.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    data.resize(size);
    rc = RegQueryValueExA(k, value.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_SUCCESS) {
      // The value may also have shrunk, so the buffer is cut to the bytes actually read.
      data.resize(size);
      break;
    }
  }
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return Fail("cannot read value \"" + value + "\"", rc);
  std::printf("%s\n", FormatData(type, data).c_str());
  return 0;
}

int Set(HKEY hive, const std::string& key, const std::string& value, const std::string& typeName,
        const std::vector<std::string>& args) {
  DWORD type = 0;
  bool known = false;
  for (const TypeName& t : kTypes)
    if (typeName == t.name) type = t.type, known = true;
  if (!known) return Fail("unknown type " + typeName);
  std::vector<BYTE> data;
  // A multi_sz is its strings, each with a zero, and one more zero at the end: "a" and "b" become
  // 'a' 0 'b' 0 0.
  if (type == REG_MULTI_SZ) {
    for (const std::string& a : args) {
      // An empty string inside the list would read as its end and hide the strings after it.
      if (a.empty()) return Fail("a multi_sz string cannot be empty");
      data.insert(data.end(), a.begin(), a.end());
      data.push_back(0);
    }
    data.push_back(0);
  } else {
    if (args.size() != 1) return Fail("one DATA argument expected");
    const std::string& a = args[0];
    unsigned long long n;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        data.assign(a.begin(), a.end());
        // The terminating zero is part of the stored data and counts in the size passed to
        // RegSetValueExA.
        data.push_back(0);
        break;
      case REG_DWORD:
      case REG_DWORD_BIG_ENDIAN:
        if (!ParseNumber(a, 0xFFFFFFFFull, n)) return Fail("not a 32-bit number: " + a);
        // 0x01020304 is stored as 04 03 02 01 for dword and as 01 02 03 04 for dword_be.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(n >> (8 * (type == REG_DWORD ? i : 3 - i))));
        break;
      case REG_QWORD:
        if (!ParseNumber(a, ~0ull, n)) return Fail("not a 64-bit number: " + a);
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<BYTE>(n >> (8 * i)));
        break;
      default:
        // Types without a case of their own, binary and none, take raw bytes.
        if (!ParseHex(a, data)) return Fail("not hexadecimal bytes: " + a);
        break;
    }
  }
  HKEY k;
  // Opens the key if it exists and creates it otherwise. All data has been parsed by now, so bad
  // input does not leave a new empty key behind.
  LONG rc = RegCreateKeyExA(hive, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return Fail("cannot create key " + key, rc);
  rc = RegSetValueExA(k, value.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return Fail("cannot write value \"" + value + "\"", rc);
  return 0;
}

// A null value means the whole key, while a pointer to an empty string means just the default
// value.
int Delete(HKEY hive, const std::string& key, const std::string* value) {
  LONG rc;
  if (value) {
    HKEY k;
    rc = RegOpenKeyExA(hive, key.c_str(), 0, KEY_SET_VALUE, &k);
    if (rc != ERROR_SUCCESS) return Fail("cannot open key " + key, rc);
    rc = RegDeleteValueA(k, value->c_str());
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return Fail("cannot delete value \"" + *value + "\"", rc);
    return 0;
  }
  // Removes the key together with its subkeys and values.
  rc = RegDeleteTreeA(hive, key.c_str());
  if (rc != ERROR_SUCCESS) return Fail("cannot delete key " + key, rc);
  return 0;
}

int List(HKEY hive, const std::string& key) {
  HKEY k;
  LONG rc = RegOpenKeyExA(hive, key.c_str(), 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS) return Fail("cannot open key " + key, rc);
  char name[16384];
  for (DWORD i = 0;; ++i) {
    // The call overwrites n with the name's length, so the full buffer size must be set again
    // before each call.
    DWORD n = sizeof name;
    rc = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    std::printf("%s\\\n", name);
  }
  // Values are listed only if the subkeys ended with ERROR_NO_MORE_ITEMS; another error skips this
  // loop and is reported below.
  for (DWORD i = 0; rc == ERROR_NO_MORE_ITEMS || rc == ERROR_SUCCESS; ++i) {
    DWORD n = sizeof name, type = 0, size = 0;
    rc = RegEnumValueA(k, i, name, &n, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size);
    // The first call returned the type and data size but also changed n, so it is reset before the
    // second call fetches the data.
    n = sizeof name;
    rc = RegEnumValueA(k, i, name, &n, nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) break;
    // The default value has an empty name and is shown as "@".
    std::printf("%s\t%s\t%s\n", *name ? name : "@", TypeText(type).c_str(), FormatData(type, data).c_str());
  }
  RegCloseKey(k);
  // Both loops end normally with ERROR_NO_MORE_ITEMS, so any other code is a failure, even after
  // some lines were printed.
  if (rc != ERROR_NO_MORE_ITEMS) return Fail("cannot list key " + key, rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string cmd = argv[1];
  HKEY hive;
  if (!ParseHive(argv[2], hive)) return Fail(std::string("unknown hive ") + argv[2] + " (HKCU or HKLM)");
  std::string key = argv[3];
  if (cmd == "get" && argc == 5) return Get(hive, key, argv[4]);
  if (cmd == "set" && argc >= 7) return Set(hive, key, argv[4], argv[5], std::vector<std::string>(argv + 6, argv + argc));
  // A multi_sz may have no DATA at all, which stores an empty list; the other types need at least
  // seven arguments in argv.
  if (cmd == "set" && argc == 6 && std::string(argv[5]) == "multi_sz") return Set(hive, key, argv[4], argv[5], {});
  if (cmd == "delete" && (argc == 4 || argc == 5)) {
    std::string v = argc == 5 ? argv[4] : "";
    // The argument count, not the text, tells an empty VALUE from a missing one, so an explicit ""
    // does not delete the key.
    return Delete(hive, key, argc == 5 ? &v : nullptr);
  }
  if (cmd == "list" && argc == 4) return List(hive, key);
  return Usage();
}
