// The in-memory tree of one hive and its .reg text form. Used by the registry
// functions; public for the tests, the fuzz target and q9reg.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace q9registry {

// Case-folded form of a key or value name: the letters of the Latin, Greek
// and Cyrillic alphabets compare without regard to case; other characters
// compare as they are.
std::string Fold(std::string_view name);

struct Value {
  std::string name;  // as first written; "" is the default value
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct Key {
  std::string name;
  std::vector<Value> values;                               // in the order first written
  std::map<std::string, std::unique_ptr<Key>> subkeys;     // by folded name, so in name order

  Key() = default;
  explicit Key(std::string n) : name(std::move(n)) {}
  std::unique_ptr<Key> Clone() const;

  Key* Sub(std::string_view n);
  const Key* Sub(std::string_view n) const;
  // The existing sub-key, or a new one; 'created' tells which.
  Key& SubOrNew(std::string_view n, bool* created = nullptr);
  Value* Find(std::string_view n);
  const Value* Find(std::string_view n) const;
  // Replaces the data of an existing value (keeping its name and place) or adds it.
  void Set(std::string_view n, DWORD type, std::vector<BYTE> data);
  bool Erase(std::string_view n);
};

struct ParseResult {
  std::unique_ptr<Key> root;  // everything that could be read
  bool ok = true;             // false: some line could not be read
  std::size_t errorLine = 0;  // first line that could not be read (1-based)
  std::string error;
};

// Reads the text of a hive file. Key sections must name the given hive first
// ("HKEY_CURRENT_USER\..."; the short forms HKCU and HKLM are accepted too).
// Both the "REGEDIT4" and the version 5 headers are read; "[-key]" and
// "name"=- lines delete, as in an import.
ParseResult ParseRegFile(std::string_view text, std::string_view hiveName);

// Writes the tree in the .reg text form ("REGEDIT4", UTF-8). Text values that
// are valid UTF-8 without control characters and end in one terminator are
// written as quoted strings, anything else as hex(N) bytes, so every value
// reads back byte for byte.
std::string WriteRegFile(const Key& root, std::string_view hiveName);

// True when a name can be stored: no control characters; key names also no
// backslash, not empty and at most 255 bytes.
bool ValidKeyName(std::string_view name);
bool ValidValueName(std::string_view name);

}  // namespace q9registry
