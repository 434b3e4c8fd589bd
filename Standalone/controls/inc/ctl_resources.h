// The pictures and texts compiled into a program, found by type and name or
// number as the controls' owners ask for them (bitmaps, icons, the GIF
// animations, string tables).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace q9ctl {

class ResourceModule {
 public:
  // A name, or a number written as "#N".
  static std::string IdName(int id) { return "#" + std::to_string(id); }

  void Add(const std::string& type, const std::string& name, std::vector<std::uint8_t> bytes) {
    m_items[{Upper(type), Upper(name)}] = std::move(bytes);
  }
  void Add(const std::string& type, const std::string& name, const unsigned char* data, std::size_t size) {
    Add(type, name, std::vector<std::uint8_t>(data, data + size));
  }
  // Null when there is none.
  const std::vector<std::uint8_t>* Find(const std::string& type, const std::string& name) const {
    auto it = m_items.find({Upper(type), Upper(name)});
    return it == m_items.end() ? nullptr : &it->second;
  }
  void AddString(int id, const std::string& text) { m_strings[id] = text; }
  // False when the table has no such string.
  bool LoadString(int id, std::string* text) const {
    auto it = m_strings.find(id);
    if (it == m_strings.end()) return false;
    *text = it->second;
    return true;
  }

  // The program's own module: the controls' pictures are added to it at start-up.
  static ResourceModule& Program();

 private:
  static std::string Upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> m_items;
  std::map<int, std::string> m_strings;
};

}  // namespace q9ctl
