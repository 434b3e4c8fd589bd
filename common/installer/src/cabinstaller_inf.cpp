// Reading the sections of a package's .inf (Windows profile format).
#include <fstream>
#include <iterator>
#include <string>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "m_type_conversion.h"
#include "m_io.h"
#include "m_exception.h"
#include "m_log.h"
#include "win/codepage.h"

namespace {

// Larger .inf files are not package descriptions: they are refused whole.
constexpr std::size_t kMaxInfSize = 4u << 20;

// The file's lines, as UTF-8 (UTF-16 files with a byte-order mark converted).
bool ReadInfLines(const char* path, std::vector<std::string>& lines) {
  // Binary mode keeps the bytes as they are, which the byte-order mark and the UTF-16 pairs below
  // depend on.
  std::ifstream in(q9inst::NativePath(path).GetString(), std::ios::binary);
  if (!in) return false;
  std::string data;
  data.reserve(4096);
  char buf[8192];
  // The last, partly filled block makes read fail although it delivered bytes, so gcount has to be
  // tested as well or the end of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so at most one block beyond the limit is held in memory. Callers
    // report a refused file as not found.
    if (data.size() > kMaxInfSize) return false;
  }
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) {
    std::u16string w;
    // Starts behind the two mark bytes and joins pairs with the low byte first: 41 00 gives "A".
    // An odd byte at the end is dropped.
    for (std::size_t i = 2; i + 1 < data.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8)));
    // The first call only measures; the second fills a buffer of exactly that size. Text that is
    // empty or cannot be converted leaves no data.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0);
    std::string utf8(n > 0 ? static_cast<std::size_t>(n) : 0u, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), utf8.data(), n);
    data.swap(utf8);
  } else if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    data.erase(0, 3);
  }
  std::size_t start = 0;
  // "<=" lets an empty file, or the end behind a final line break, still give one empty line.
  // "a\r\nb" gives "a" and "b".
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    std::string line = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The profile reader stops a line at a zero byte.
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "[name]" lines: the name between the brackets, trimmed.
bool SectionHeader(const std::string& line, std::string& name) {
  // What follows the first "]" is ignored, so "[ Add.Code ] ; note" gives "Add.Code". "[]" is a
  // header with an empty name: GetSectionNames leaves it out, but it still ends the section before
  // it.
  std::string t = Trim(line);
  if (t.size() < 2 || t[0] != '[') return false;
  std::size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The profile reader: the lines of the first section of that name (letter
// case ignored), each trimmed; nothing for a missing section.
std::vector<std::string> ProfileSection(const std::vector<std::string>& lines, const char* section) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : lines) {
    std::string name;
    if (SectionHeader(line, name)) {
      // The next header ends the section, so a second section of the same name is neither read nor
      // merged.
      if (inside) break;
      inside = EqualNoCase(name, section);
      continue;
    }
    if (inside) {
      std::string t = Trim(line);
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

}  // namespace

// Appends the names in file order, repeated ones included, without clearing the list first. The
// answer is 0 also when the file has no sections.
int UCABInstaller::GetSectionNames(std::vector<CString>* a_pList, const char* a_pszInfPath) {
  static const char* kWhere = "UCABInstaller::GetSectionNames";
  int code = 0;
  try {
    if (!a_pList) throw UException(ERROR_INVALID_PARAMETER, "UCABInstaller::GetSectionNamesList() - Invalid arg");
    if (!::FileExists(a_pszInfPath))
      throw UException(-1, "UCABInstaller::GetSectionNamesList() - inf(%s) file not found", a_pszInfPath ? a_pszInfPath : "");
    std::vector<std::string> lines;
    if (!ReadInfLines(a_pszInfPath, lines))
      throw UException(-1, "UCABInstaller::GetSectionNamesList() - inf(%s) file not found", a_pszInfPath);
    for (const auto& line : lines) {
      std::string name;
      if (SectionHeader(line, name) && !name.empty()) a_pList->push_back(CString(name.c_str()));
    }
    return 0;
  }
  Q9_CATCH_BOUNDARY(kWhere, "UCABInstaller::GetSectionNames() - EXCEPTION", code)
  return code;
}

// Picks the most specific section present. For "Setup" with platform "win32" and language "en" it
// tries "Setup.win32.en", "Setup.win32", "Setup.ntx86.en", "Setup.ntx86", "Setup.nt.en",
// "Setup.nt", "Setup.en" and "Setup". When nothing matches or the names cannot be read, the plain
// name comes back.
CString UCABInstaller::ChooseSectionVariant(const char* a_pszSection, const char* a_pszInfPath, const char* a_pszPlatform,
                                            const char* a_pszLanguage) {
  static const char* kWhere = "UCABInstaller::GetInfSection";
  CString section = a_pszSection ? a_pszSection : "";
    CString chosen = section;
    std::vector<CString> names;
    int rc = GetSectionNames(&names, a_pszInfPath);
    if (rc != 0) {
      Q9LOG_ERROR(kWhere, "GetSectionNames() failed", rc);
    } else {
      CString P = a_pszPlatform ? a_pszPlatform : "";
      CString L = a_pszLanguage ? a_pszLanguage : "";
      const CString candidates[] = {section + "." + P + "." + L, section + "." + P, section + ".ntx86." + L,
                                    section + ".ntx86",          section + ".nt." + L, section + ".nt",
                                    section + "." + L,           section};
      bool found = false;
      // The candidates form the outer loop, so the most specific name wins wherever its section
      // stands in the file.
      for (const CString& c : candidates) {
        for (const CString& n : names) {
          // This comparison minds letter case, while ProfileSection does not. A variant written in
          // other letters is not chosen, but the plain section is still found.
          if (n == c) {
            chosen = c;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
  return chosen;
}

// Appends the key and value pairs of the chosen variant in file order, repeated keys included, so
// the callers decide which duplicate counts. A missing section gives 0 and an empty list, which
// Install takes as optional; a missing file gives an error.
int UCABInstaller::GetInfSection(InfPairList* a_pList, const char* a_pszSection, const char* a_pszInfPath,
                                 const char* a_pszPlatform, const char* a_pszLanguage) {
  static const char* kWhere = "UCABInstaller::GetInfSection";
  int code = 0;
  try {
    CString section = a_pszSection ? a_pszSection : "";
    if (!a_pList) throw UException(ERROR_INVALID_PARAMETER, "Invalid arg, %s", section.GetString());
    if (!::FileExists(a_pszInfPath)) throw UException(-1, ".inf file not found, %s", a_pszInfPath ? a_pszInfPath : "");

    CString chosen = ChooseSectionVariant(section, a_pszInfPath, a_pszPlatform, a_pszLanguage);
    std::vector<std::string> lines;
    if (!ReadInfLines(a_pszInfPath, lines)) throw UException(-1, ".inf file not found, %s", a_pszInfPath);
    for (const std::string& raw : ProfileSection(lines, chosen.GetString())) {
      std::size_t b = raw.find_first_not_of(' ');
      if (b == std::string::npos) break;
      CString line(raw.c_str() + b);
      if (line[0] == ';') continue;
      CString key, value;
      // Lines that cannot be split at "=" carry no pair and are passed over without an error.
      if (SplitAt(line, key, value, '=') < 0) continue;
      a_pList->push_back({key, value});
    }
    return 0;
  }
  Q9_CATCH_BOUNDARY(kWhere, "UCABInstaller::GetSection() - EXCEPTION", code)
  return code;
}
