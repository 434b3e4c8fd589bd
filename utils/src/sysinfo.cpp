/*
 * Collects facts about the running machine from uname, os-release, sysconf, the locale and the
 * registry calls, and turns them into names and log text. GetOSVersionInfo fills a version record
 * first, and GetOSNames then picks a short name from that record's platform id plus a product
 * name. GetOSInfo gathers the separate fields through these helpers, and GetOSInfoText calls it
 * and formats the result, adding the browser values on request. Failures are reported through
 * return codes, fallback strings or empty values. The host name query at the end stands apart from
 * the rest.
 */
#include "sysinfo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_object.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "win/codepage.h"
#include "win/userenv.h"

namespace {

const char* kHotFixKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\HotFix";
const char* kIEKey = "SOFTWARE\\Microsoft\\Internet Explorer";
const char* kInternetSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The fields of os-release (/etc first, then /usr/lib), unquoted.
std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  // A successful open clears the fail state left by the first attempt, so the same stream can be
  // read. If both files are missing, the loop never runs and the map comes back empty.
  if (!in) in.open("/usr/lib/os-release");
  std::string line;
  while (std::getline(in, line)) {
    std::size_t eq = line.find('=');
    // Lines without an equals sign, blank ones included, and comment lines carry no field.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // The size check keeps a value that is a single quote character from counting as both its
    // opening and closing quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      char q = value.front();
      std::string raw = value.substr(1, value.size() - 2);
      value.clear();
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    }
    // A key that appears twice keeps its last value.
    out[key] = value;
  }
  return out;
}

bool Uname(struct utsname& u) { return ::uname(&u) == 0; }

// Judges by the kernel's machine name, not by how this program was built. A failed uname or a name
// outside the list counts as not 64-bit.
bool Is64BitMachine() {
  struct utsname u {};
  if (!Uname(u)) return false;
  std::string m = u.machine;
  return m == "x86_64" || m == "aarch64" || m == "arm64" || m == "ppc64le" || m == "s390x" || m == "riscv64";
}

struct NameRule {
  const char* prefix;
  const char* shortName;
};

// GetOSNames takes the first prefix that matches, so a longer prefix must come before a shorter
// one it contains: "Windows 8.1" has to precede "Windows 8", or 8.1 would be named "Win8".
constexpr NameRule kProductRules[] = {
    {"Windows 10", "Win10"},
    {"Windows 8.1", "Win8.1"},
    {"Windows 8", "Win8"},
    {"Windows 7", "Win7"},
    {"Windows Vista", "WinVI"},
    {"Microsoft Windows XP", "WinXP"},
    {"Microsoft Windows 2000", "Win2k"},
    {"Microsoft Windows Server 2015", "Win2015"},
    {"Microsoft Windows Server 2012", "Win2012"},
    {"Microsoft Windows Server 2003", "Win2003"},
    {"Microsoft Windows Server 2008", "WinLH"},
    {"Microsoft Windows NT", "WinNT4"},
};

// The short name of a distribution's product name: its first word and the
// first word that starts with a digit ("Debian GNU/Linux 12 (bookworm)" gives
// "Debian12"); "Linux" without a product name.
CString LinuxShortName(const char* productName) {
  std::string p = productName ? productName : "";
  std::string first, number;
  std::size_t i = 0;
  // Returns the next whitespace-separated word and moves i past it. An empty result means the text
  // is used up, which is what ends the loop below.
  auto word = [&]() {
    while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    std::size_t start = i;
    while (i < p.size() && !std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    return p.substr(start, i - start);
  };
  first = word();
  for (std::string w = word(); !w.empty(); w = word()) {
    // Only the first character must be a digit, so "Ubuntu 22.04.3 LTS" gives "Ubuntu22.04.3". A
    // name without such a word, like "Arch Linux", gives just "Arch".
    if (std::isdigit(static_cast<unsigned char>(w[0]))) {
      number = w;
      break;
    }
  }
  if (first.empty()) return "Linux";
  return CString((first + number).c_str());
}

}  // namespace

bool IsVistaOrLater() {
  // Every version of this system has what the newer code paths expect.
  return true;
}

// The pointer size is fixed at build time, so a 64-bit build gets false here whatever the machine
// is.
bool IsWow64ByProcess2() { return sizeof(void*) == 4 && Is64BitMachine(); }

bool IsWow64() { return IsWow64ByProcess2(); }

bool IsArm64Machine() {
  struct utsname u {};
  if (!Uname(u)) return false;
  return std::strcmp(u.machine, "aarch64") == 0 || std::strcmp(u.machine, "arm64") == 0;
}

CString GetProcessArchitectureName() { return IsWow64() ? "wow64" : "x86"; }

bool GetOSVersionInfo(OSVERSIONINFOEXA* info) {
  if (!info) return false;
  // Cleared before anything can fail, so after a failure the caller still holds a zeroed record
  // with platform id 0. GetOSInfo relies on this when it carries on after a warning.
  std::memset(info, 0, sizeof *info);
  info->dwOSVersionInfoSize = sizeof *info;
  struct utsname u {};
  if (!Uname(u)) {
    // Must run before the logging call, whose text is taken from the last error.
    SetLastErrorFromErrno();
    Q9LOG_ERRORF("GetOSVersionInfo", "%1, %2", "GetVerionEx with OSVERSIONINFO failed", SGetLastErrorText());
    return false;
  }
  unsigned major = 0, minor = 0, build = 0;
  // Parsing stops at the first part that does not fit, and the numbers not reached stay 0.
  // "6.1.0-13-amd64" gives 6, 1 and 0; "6.1-custom" gives 6, 1 and build 0.
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_LINUX;
  info->wProductType = VER_NT_WORKSTATION;
  return true;
}

// Tries the platform id first, then the version number, then the product name's prefix. A Linux
// record returns at once and never reaches the Windows tables.
CString GetOSNames(const OSVERSIONINFOEXA& info, const char* productName) {
  if (info.dwPlatformId == VER_PLATFORM_LINUX) return LinuxShortName(productName);
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    bool workstation = info.wProductType == VER_NT_WORKSTATION;
    // Folds major and minor into one number for the switch: 6.1 becomes 601 and 10.0 becomes 1000.
    // A version without a case, such as 5.1 (501), falls through to the product name rules.
    DWORD v = info.dwMajorVersion * 100 + info.dwMinorVersion;
    switch (v) {
      case 1000: return workstation ? "Win10" : "Win2015";
      case 603: return workstation ? "Win8.1" : "Win2012";
      case 602: return workstation ? "Win8" : "Win2012";
      case 601: return workstation ? "Win7" : "WinLH";
      case 600: return workstation ? "WinVI" : "WinLH";
      case 502: {
        // Version 5.2 is shared by a workstation and a server system. The record holds no
        // processor type, so the running machine is asked instead.
        bool x64 = Is64BitMachine() && !IsArm64Machine();
        return (workstation && x64) ? "WinXP" : "Win2003";
      }
      default: break;
    }
  }
  if (productName) {
    for (const NameRule& r : kProductRules)
      if (std::strncmp(productName, r.prefix, std::strlen(r.prefix)) == 0) return r.shortName;
  }
  return CString();
}

CString GetOSShortName() {
  OSVERSIONINFOEXA info;
  if (!GetOSVersionInfo(&info)) {
    Q9LOG_ERROR("GetOSShortName", "GetOSVersionInfo failed");
    return "Unknown";
  }
  std::map<std::string, std::string> rel = OsRelease();
  // A missing PRETTY_NAME is inserted as an empty string, which LinuxShortName turns into "Linux".
  // No "64" suffix is added here, unlike in GetOSInfo.
  return GetOSNames(info, rel["PRETTY_NAME"].c_str());
}

CString ServicePackHotFix(const CString& servicePack) {
  const char* kPrefix = "Service Pack ";
  if (servicePack.Find(kPrefix) != 0) return CString();
  // 13 is the length of kPrefix, so the two must change together. For "Service Pack 3, v.3311" the
  // rest is "3, v.3311", and the cut at the comma leaves "3".
  CString rest = servicePack.Mid(13);
  if (rest.IsEmpty()) return CString();
  int cut = rest.FindOneOf("; ,\t");
  if (cut > 0) rest = rest.Left(cut);
  return "SP" + rest + ";";
}

DWORD PrimaryLanguageOfLocale(const char* locale) {
  if (!locale || !*locale) return 0;
  std::string l = locale;
  // Cuts off territory, encoding and modifier: "de_DE.UTF-8" is cut at 2, leaving "de". Without a
  // separator the whole name is used. Lowercasing then lets "C" match the "c" entry.
  std::size_t end = l.find_first_of("_.@-");
  std::string lang = l.substr(0, end);
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, DWORD> kIds = {
      {"c", 0x09},  {"posix", 0x09}, {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05},
      {"da", 0x06}, {"de", 0x07},    {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c},
      {"he", 0x0d}, {"hu", 0x0e},    {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13},
      {"nb", 0x14}, {"nn", 0x14},    {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19},
      {"hr", 0x1a}, {"sr", 0x1a},    {"sk", 0x1b}, {"sq", 0x1c}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f},
      {"ur", 0x20}, {"id", 0x21},    {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26},
      {"lt", 0x27}, {"fa", 0x29},    {"vi", 0x2a}, {"hy", 0x2b}, {"eu", 0x2d}, {"mk", 0x2f}, {"af", 0x36},
      {"ka", 0x37}, {"hi", 0x39},    {"ms", 0x3e}, {"kk", 0x3f}, {"sw", 0x41}, {"bn", 0x45}, {"ta", 0x49},
      {"gl", 0x56}};
  auto it = kIds.find(lang);
  return it == kIds.end() ? 0 : it->second;
}

int GetOSInfo(CString& osName, CString& version, CString& build, CString& type, CString& servicePack,
              CString& hotFixes, CString& shortName, CString& uiLanguage, DWORD& processors) {
  int result = 0;
  bool resultSet = false;
  // Declared outside the try block so that the key is closed below even when the enumeration
  // throws.
  HKEY key = nullptr;
  try {
    const char* locale = win::MessageLocale();
    // Without a message locale "C" is assumed, which the table maps to 0x09, so the output reads
    // "0x9".
    DWORD language = PrimaryLanguageOfLocale(locale ? locale : "C");
    uiLanguage = language ? SFormat("0x%x", language) : CString();
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure. That becomes 0, which GetOSInfoText treats as unknown and
    // leaves out.
    processors = n > 0 ? static_cast<DWORD>(n) : 0;

    OSVERSIONINFOEXA info;
    if (!GetOSVersionInfo(&info)) Q9LOG_WARN("GetOSInfo", "GetOSVersionInfo failed");

    std::map<std::string, std::string> rel = OsRelease();
    struct utsname u {};
    bool haveUname = Uname(u);
    osName = rel.count("PRETTY_NAME") ? rel["PRETTY_NAME"].c_str() : (haveUname ? u.sysname : "");
    version = rel["VERSION_ID"].c_str();
    build = haveUname ? u.release : "";
    type = haveUname ? u.machine : "";
    servicePack.Empty();  // this system has no service packs

    shortName = GetOSNames(info, osName);
    if (!shortName.IsEmpty() && IsWow64()) shortName += "64";

    // The service pack text was just emptied, so this starts the list empty, dropping whatever the
    // caller's string held. The key names are appended to it below.
    hotFixes = ServicePackHotFix(servicePack);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHotFixKey, 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS) {
      // Keeps the cleanup from closing a key that was never opened. All other outputs are already
      // filled by now, which is why -3 is a partial success and not a failure.
      key = nullptr;
      result = -3;
      resultSet = true;
    } else {
      const char* kUninstall = "ServicePackUninstall";
      for (DWORD i = 0;; ++i) {
        char name[256];
        // The size is both input and output: the call replaces it with the length of the name
        // found. It therefore has to be set again on each pass, as does classChars.
        DWORD chars = sizeof name;
        char cls[256];
        DWORD classChars = sizeof cls;
        // Any result other than success ends the list, whether the keys have run out or the call
        // failed.
        if (RegEnumKeyExA(key, i, name, &chars, nullptr, cls, &classChars, nullptr) != ERROR_SUCCESS) break;
        if (std::strncmp(name, kUninstall, chars) == 0 && chars <= std::strlen(kUninstall)) continue;
        hotFixes += name;
        hotFixes += ";";
      }
    }
  } catch (...) {
    if (!resultSet) result = -1;
  }
  if (key) RegCloseKey(key);
  return result;
}

int GetIEVersion(CString& version, CString& build, CString& minorVersion) {
  try {
    version = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kIEKey, "Version", "");
    build = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kIEKey, "Build", "");
    minorVersion = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kInternetSettingsKey, "MinorVersion", "");
  } catch (...) {
    return -1;
  }
  return 0;
}

int GetIEServiceVersion(CString& version, CString& build, CString& minorVersion, CString& serviceVersion,
                        CString& serviceUpdateVersion) {
  // Values are assigned one by one, so on -1 some outputs may already be changed.
  if (GetIEVersion(version, build, minorVersion) != 0) return -1;
  try {
    serviceVersion = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kIEKey, "svcVersion", "");
    serviceUpdateVersion = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kIEKey, "svcUpdateVersion", "");
  } catch (...) {
    return -1;
  }
  return 0;
}

CString GetOSInfoText(bool a_bBrowserLines) {
  CString text;
  try {
    CString osName, version, build, type, servicePack, hotFixes, shortName, language;
    DWORD processors = 0;
    int rc = GetOSInfo(osName, version, build, type, servicePack, hotFixes, shortName, language, processors);
    // -3 only means that there is no hot-fix list, so the text is still built. Any other failure
    // gives just the placeholder.
    if (rc != 0 && rc != -3) return "\n-\n";
    // Empty values produce no line at all, so the number of lines varies from machine to machine.
    auto line = [&](const char* label, const CString& value) {
      if (!value.IsEmpty()) text += label + value + "\n";
    };
    line("OS Name: ", osName);
    line("Version: ", version);
    line("Build: ", build);
    if (!type.IsEmpty()) {
      if (processors != 0)
        text += FormatArgs("Type: %1 (%2 Logical Processor(s))\n", type, static_cast<unsigned>(processors)).str();
      else
        text += "Type: " + type + "\n";
    }
    line("Primary UI language: ", language);
    line("Short Name: ", shortName);
    line("Service Pack: ", servicePack);
    if (IsWow64()) text += "WOW64\n";
    if (IsArm64Machine()) text += "Processor (CPU) Architecture: ARM64\n";
    if (!hotFixes.IsEmpty()) text += "HOTFIXES: " + hotFixes + "\n";
    if (!a_bBrowserLines) return text;
    CString serviceVersion, serviceUpdate;
    // The variables are reused for the browser's values, so the system's version, build and hot
    // fixes are cleared first.
    version.Empty();
    build.Empty();
    hotFixes.Empty();
    // hotFixes receives the browser's MinorVersion value here, which is then printed under the
    // HOTFIXES label.
    if (GetIEServiceVersion(version, build, hotFixes, serviceVersion, serviceUpdate) == 0) {
      line("InternetExplorer version: ", version);
      line("InternetExplorer svcVersion: ", serviceVersion);
      line("InternetExplorer svcUpdateVersion: ", serviceUpdate);
      line("InternetExplorer build: ", build);
      line("HOTFIXES: ", hotFixes);
    }
  } catch (...) {
    // Lines gathered before the exception are kept, with the placeholder after them.
    text += "\n-\n";
  }
  return text;
}

bool GetUTF8HostName(BYTE* buffer, DWORD* size) {
  bool result = false;
  [[maybe_unused]] int code = 0;
  try {
    char name[512] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
    // cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
      SetLastErrorFromErrno();
      throw UException("gethostname() failed");
    }
    // The name is already UTF-8 here; the conversion checks it is valid text.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    // With -1 as input length the count includes the terminator, so "web1" needs 5 units and a
    // valid name never gives 0.
    if (units <= 0) throw UException("MultiByteToWideChar() failed");
    std::u16string w(static_cast<std::size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, name, -1, w.data(), units);
    AutoMemory bytes;
    int n = StringToByteStream(w.c_str(), bytes);
    if (n > 0 && size) {
      // The caller's capacity is saved before *size is overwritten with the needed length. With a
      // capacity of 2 and 4 bytes needed, *size becomes 4, nothing is copied and the result is
      // false, so the caller can retry with a larger buffer.
      DWORD given = *size;
      *size = static_cast<DWORD>(n);
      if (given >= static_cast<DWORD>(n) && buffer) {
        std::memcpy(buffer, bytes.get(), static_cast<std::size_t>(n));
        result = true;
      }
    }
  }
  Q9_CATCH_BOUNDARY("GetUTF8HostName", "Convertion to UTF8 failed", code)
  return result;
}
