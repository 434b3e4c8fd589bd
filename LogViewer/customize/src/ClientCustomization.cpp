/*
 * Looks up branding items in the setup profile's XML and gives the caller either the value found
 * or the default passed in. The constructor fixes the user's language from the locale; the first
 * item read matches it against the languages the profile has and keeps the result for later reads.
 * The getters check the profile and the item kind, then go through ReadItem or ReadItemAttribute,
 * which build a path and walk the element tree along it. The logo alone leaves something on disk:
 * it is decoded into a temporary file whose path is remembered until the destructor.
 */
#include "ClientCustomization.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "StandaloneProfile.h"
#include "m_digest.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_xml.h"
#include "m_xmltree.h"
#include "win/userenv.h"

namespace {

// The first path tests whether a language is present at all, the second reaches one item under it.
// Lookup splits both at the backslashes.
constexpr const char* kLanguagePath = "PROFILE\\UI\\CUSTOMIZE\\LANGUAGE\\%s";
constexpr const char* kItemPath = "PROFILE\\UI\\CUSTOMIZE\\LANGUAGE\\%s\\%s";

// An unknown kind gives null, which must not reach the path format, so GetColor and GetText check
// the kind before they call this.
const char* ItemName(int kind) {
  switch (kind) {
    case CUSTOMIZE_APPNAME: return "APPNAME";
    case CUSTOMIZE_ABOUTTEXT: return "ABOUTTEXT";
    case CUSTOMIZE_ABOUTLINK: return "ABOUTLINK";
    case CUSTOMIZE_BANNERCOLOR: return "BANNERCOLOR";
    case CUSTOMIZE_BANNERTEXTCOLOR: return "BANNERTEXTCOLOR";
    case CUSTOMIZE_ICON: return "ICON";
    default: return nullptr;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The element at the path, without creating missing ones (the document's own
// lookup adds them); the first segment names the root.
q9xml::Element* Lookup(UXMLFile& doc, const std::string& path) {
  q9xml::Element* current = doc.m_pRoot;
  // Starts at the backslash after the root's segment, whose name is not compared.
  // "PROFILE\UI\CUSTOMIZE" thus looks for "UI" under the root, then "CUSTOMIZE" under that; a
  // missing child ends the walk with null.
  std::size_t start = path.find('\\');
  while (current && start != std::string::npos) {
    std::size_t next = path.find('\\', start + 1);
    std::string name = path.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    current = current->FirstChildNamed(name);
    start = next;
  }
  return current;
}

}  // namespace

CString CClientCustomization::LanguageTagOf(const char* locale) {
  std::string l = locale ? locale : "";
  // Drops the encoding and the modifier: "de_DE@euro" becomes "de_DE". Without either mark,
  // find_first_of gives npos and the whole string stays.
  l = l.substr(0, l.find_first_of(".@"));
  if (l.empty() || l == "C" || l == "POSIX") return CString();
  std::size_t underscore = l.find('_');
  std::string tag = underscore == std::string::npos ? l : l.substr(0, underscore) + "-" + l.substr(underscore + 1);
  CString out(tag.c_str());
  out.MakeUpper();
  return out;
}

CClientCustomization::CClientCustomization() {
  const char* locale = win::MessageLocale();
  m_strUserLanguage = LanguageTagOf(locale);
  if (m_strUserLanguage.IsEmpty()) {
    Q9LOG_ERROR("CClientCustomization::CClientCustomization", "Failed to get locale language information",
                locale ? locale : "");
    m_strUserLanguage = "EN";
    Q9LOG_DETAIL("CClientCustomization::CClientCustomization", "Defaulting UI language to", m_strUserLanguage);
  }
  Q9LOG_DETAIL("CClientCustomization::CClientCustomization", "User default UI Language and Locale",
               locale ? locale : "", m_strUserLanguage);
}

void CClientCustomization::ResolveProfileLanguage() {
  if (!m_pProfile) {
    m_strProfileLanguage = "EN";
    return;
  }
  UXMLFile& doc = m_pProfile->m_setupDoc;
  std::string tag = m_strUserLanguage.GetString();
  std::size_t dash = tag.find('-');
  // One language is chosen for all items, by the presence of its element. With "DE-CH" in the
  // profile, an item missing there is not looked for under "DE" but falls to the caller's default.
  if (Lookup(doc, SFormat(kLanguagePath, tag.c_str()).GetString())) {
    m_strProfileLanguage = tag.c_str();
  } else if (dash != std::string::npos && Lookup(doc, SFormat(kLanguagePath, tag.substr(0, dash).c_str()).GetString())) {
    m_strProfileLanguage = tag.substr(0, dash).c_str();
  } else {
    // Taken without a lookup: if the profile has no "EN" either, the item reads find nothing and
    // the defaults apply.
    m_strProfileLanguage = "EN";
  }
}

CString CClientCustomization::ItemPath(const char* item) {
  if (m_strProfileLanguage.IsEmpty()) ResolveProfileLanguage();
  return SFormat(kItemPath, m_strProfileLanguage.GetString(), item);
}

// True means that the element exists, not that it has text: an element without contents gives true
// and an empty value. Callers that need text test for empty themselves.
bool CClientCustomization::ReadItem(const char* item, CString* value) {
  value->Empty();
  if (!m_pProfile) return false;
  q9xml::Element* e = Lookup(m_pProfile->m_setupDoc, ItemPath(item).GetString());
  if (!e) return false;
  if (e->Contents()) *value = CString(*e->Contents());
  return true;
}

bool CClientCustomization::ReadItemAttribute(const char* item, const char* attribute, CString* value) {
  value->Empty();
  if (!m_pProfile) return false;
  q9xml::Element* e = Lookup(m_pProfile->m_setupDoc, ItemPath(item).GetString());
  const std::string* text = e ? e->Attribute(attribute) : nullptr;
  if (!text) return false;
  *value = CString(*text);
  return true;
}

bool CClientCustomization::ParseColor(const char* text, std::uint32_t* color) {
  CString t(text ? text : "");
  t.Trim();
  if (t.GetLength() != 7 || t[0] != '#') return false;
  const char* h = t.GetString() + 1;
  // Two hex digits make one channel: "#FF8000" gives r 255, g 128 and b 0, packed below as
  // 0x0080FF.
  std::uint32_t r = HexDigit(h[0]) * 16 + HexDigit(h[1]);
  std::uint32_t g = HexDigit(h[2]) * 16 + HexDigit(h[3]);
  std::uint32_t b = HexDigit(h[4]) * 16 + HexDigit(h[5]);
  *color = r | (g << 8) | (b << 16);
  return true;
}

std::uint32_t CClientCustomization::GetColor(int kind, std::uint32_t defaultColor) {
  if (!m_pProfile || (kind != CUSTOMIZE_BANNERCOLOR && kind != CUSTOMIZE_BANNERTEXTCOLOR)) return defaultColor;
  CString value;
  std::uint32_t color = defaultColor;
  if (ReadItem(ItemName(kind), &value) && !value.IsEmpty() && ParseColor(value, &color)) return color;
  return defaultColor;
}

CString CClientCustomization::GetText(int kind, const char* defaultText) {
  CString value;
  // The range test relies on the three text kinds being numbered in a row. An item present but
  // empty is returned as empty text, not replaced by the default.
  if (m_pProfile && kind >= CUSTOMIZE_APPNAME && kind <= CUSTOMIZE_ABOUTLINK && ReadItem(ItemName(kind), &value))
    return value;
  return defaultText ? defaultText : "";
}

CClientCustomization::~CClientCustomization() {
  // A file its caller deleted is simply not there any more.
  for (const CString& file : m_logoFiles) std::remove(file);
}

CString CClientCustomization::GetIcon(int kind, const char* defaultPath) {
  CString value, path;
  if (m_pProfile && kind == CUSTOMIZE_ICON && ReadItem("ICON", &value) && !value.IsEmpty() &&
      Base64ToFile(value, &path)) {
    m_logoFiles.push_back(path);
    return path;
  }
  return defaultPath ? defaultPath : "";
}

CString CClientCustomization::GetIconType(int kind, const char* defaultType) {
  CString value;
  if (m_pProfile && kind == CUSTOMIZE_ICON && ReadItemAttribute("ICON", "TYPE", &value) && !value.IsEmpty())
    return value;
  return defaultType ? defaultType : "";
}

// Only "q9" and "generic", in either case, decide the flag; a missing, empty or other value leaves
// the default.
bool CClientCustomization::Flag(const char* item, bool defaultFlag) {
  CString value;
  if (!m_pProfile || !ReadItem(item, &value) || value.IsEmpty()) return defaultFlag;
  if (value.CompareNoCase("q9") == 0) return false;
  if (value.CompareNoCase("generic") == 0) return true;
  return defaultFlag;
}

bool CClientCustomization::UseGenericTrayIcon(bool defaultFlag) { return Flag("TRAYICON", defaultFlag); }
bool CClientCustomization::UseGenericShortcutIcon(bool defaultFlag) { return Flag("SHORTCUTICON", defaultFlag); }

bool CClientCustomization::Base64ToFile(const char* text, CString* path) {
  CString file;
  try {
    file = SGetTempFileName(SGetTempPath(), "hvc");
  } catch (const UException&) {
    Q9LOG_CAUGHT("CClientCustomization::Base64ToFile", "CClientCustomization::Base64ToHICON() - EXCEPTION!");
    return false;
  }
  CByteArray bytes;
  if (text && *text) Base64Decode(text, bytes);
  // Null or empty text ends here too, as nothing was decoded.
  if (bytes.GetSize() == 0) {
    std::remove(file);
    return false;
  }
  FILE* f = std::fopen(file, "wb");
  if (!f) return false;
  std::size_t written = std::fwrite(bytes.GetData(), 1, bytes.GetSize(), f);
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here after a
  // complete fwrite. The path is handed out only when both succeed.
  bool closed = std::fclose(f) == 0;
  if (written != bytes.GetSize() || !closed) {
    std::remove(file);
    return false;
  }
  *path = file;
  return true;
}
