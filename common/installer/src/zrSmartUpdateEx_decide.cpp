// The update decision: codebase and version parsing, file versions, and
// whether a component must be installed, updated or left alone.
#include <sys/stat.h>

#include <cstdlib>
#include <strings.h>

#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "version/version.h"
#include "zrSmartUpdateEx.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_uac_helpers.h"

namespace {

// SplitAt from the end, both sides trimmed: the separator's position or -1.
int SplitLast(const CString& text, CString& left, CString& right, char separator) {
  // For "1,2,3" and "," left becomes "1,2", right "3" and the result is 3. Without a separator the
  // whole text goes to left. text must not be the same object as left, since it is read again
  // after left is assigned; that is why ParseVersionString copies left into rest between calls.
  int at = text.ReverseFind(separator);
  if (at < 0) {
    left = text;
    right.Empty();
  } else {
    left = text.Left(at);
    right = text.Mid(at + 1);
  }
  left.TrimLeft();
  left.TrimRight();
  right.TrimLeft();
  right.TrimRight();
  return at;
}

// The C library's decimal conversion: leading blanks skipped, stops at the first non-digit.
DWORD Number(const CString& text) { return static_cast<DWORD>(std::strtoul(text.GetString(), nullptr, 10)); }

// The prefix is matched in any letter case.
bool StartsWithService(const CString& id) { return id.GetLength() >= 8 && ::strncasecmp(id, "service:", 8) == 0; }

}  // namespace

// Reads the four parts from right to left, so the low word is complete before the high one.
// "Version=1,2,3,4" gives a_nLS = 3 * 65536 + 4 = 196612 and a_nMS = 1 * 65536 + 2 = 65538. On
// false the outputs may be half written, so callers should pass temporaries.
bool ParseVersionString(const char* a_pszVersion, DWORD& a_nLS, DWORD& a_nMS) {
  CString rest = a_pszVersion ? a_pszVersion : "";
  CString left, right;
  // The parts are added, not masked: a part above 65535 carries into the next half.
  if (SplitLast(rest, left, right, ',') < 0) return false;
  a_nLS = Number(right);
  rest = left;
  if (SplitLast(rest, left, right, ',') < 0) return false;
  // A carry stays inside this word: "3,65536" at the end yields the same a_nLS as "4,0", and an
  // overflow wraps without reaching a_nMS.
  a_nLS += Number(right) * 65536u;
  rest = left;
  if (SplitLast(rest, left, right, ',') < 0) return false;
  a_nMS = Number(right);
  rest = left;
  // Any text up to the last "=" is dropped. Without "=" SplitLast leaves the number in left, hence
  // the choice in the next line.
  int eq = SplitLast(rest, left, right, '=');
  a_nMS += Number(eq < 0 ? left : right) * 65536u;
  return true;
}

// Returns 0 in every case, even for a null a_pInfo, whose exception is caught below; callers must
// look at the fields. "dir/a.cab?t=1#Version=1,2,3,4" gives strURL "dir/a.cab?t=1", strFileName
// "a.cab" and dwVersionMS 65538.
int USmartUpdateEx::ParseUpdateInfo(const char* a_pszCodebase, UUpdateInfo* a_pInfo) {
  try {
    if (!a_pInfo) Q9_THROW(-1, "USmartUpdate::ParseUpdateInfo()", "output parameter is NULL");
    CString codebase = a_pszCodebase ? a_pszCodebase : "";
    a_pInfo->dwVersionMS = 0;
    a_pInfo->dwVersionLS = 0;
    CString versionText;
    int hash = SplitLast(codebase, a_pInfo->strURL, versionText, '#');

    // The file name is the last segment of the path alone: a query or fragment
    // (a download token, say) never names the local file.
    int pathEnd = codebase.FindOneOf("?#");
    CString path = pathEnd >= 0 ? codebase.Left(pathEnd) : codebase;
    int slash = path.ReverseFind('/');
    int back = path.ReverseFind('\\');
    // Cutting at whichever slash comes last leaves a name without any directory part. It is empty
    // when the path ends in a slash.
    int at = slash > back ? slash : back;
    CString fileName = at >= 0 ? path.Mid(at + 1) : path;
    fileName.Trim();
    // These two name directories, not files. The name is emptied and the version stays 0, while
    // strURL is already filled.
    if (fileName == "." || fileName == "..") {
      a_pInfo->strFileName.Empty();
      return 0;
    }
    a_pInfo->strFileName = fileName;
    // The version follows the last "#", unless a path goes on behind it.
    if (hash < 0 || versionText.FindOneOf("/\\") >= 0) return 0;

    // Temporaries, because ParseVersionString can fill the low word and then fail on the next
    // part.
    DWORD ls = 0, ms = 0;
    if (!ParseVersionString(versionText, ls, ms)) return 0;  // a missing "," leaves both words 0
    a_pInfo->dwVersionMS = ms;
    a_pInfo->dwVersionLS = ls;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("USmartUpdate::ParseUpdateInfo()", "USmartUpdate::ParseUpdateInfo() - EXCEPTION");
  }
  return 0;
}

// A return of 0 does not prove that a version was found: a file without a version resource also
// gives 0 with both words 0. Any wanted version above zero then counts as newer.
DWORD USmartUpdateEx::getVersion(const char* a_pszFileName, DWORD& a_dwVersionMS, DWORD& a_dwVersionLS) {
  a_dwVersionMS = 0;
  a_dwVersionLS = 0;
  try {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(a_pszFileName, &handle);
    // A module without version information counts as 0.0.0.0.
    if (size == 0) return 0;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(a_pszFileName, handle, size, block.data())) return 0;
    void* fixed = nullptr;
    UINT len = 0;
    // The "\" query selects the fixed root block; its length is checked before it is read as
    // VS_FIXEDFILEINFO. The pointer leads into block, so the words are copied out while block is
    // alive.
    if (!VerQueryValueA(block.data(), "\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) return 0;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    a_dwVersionMS = info->dwFileVersionMS;
    a_dwVersionLS = info->dwFileVersionLS;
    return 0;
  } catch (...) {
    Q9LOG_CAUGHT("USmartUpdate::getVersion()", "USmartUpdate::getVersion() - EXCEPTION");
  }
  DWORD error = GetLastError();
  Q9LOG_ERROR("USmartUpdate::getVersion()", "error", static_cast<unsigned>(error));
  return error;
}

// Returns 1 to update and 0 to leave the file alone. Whatever prevents a comparison, such as a
// missing name, a missing file or an unreadable version, counts as 1.
int USmartUpdateEx::needUpdate(const char* a_pszFileName, DWORD a_dwVersionMS, DWORD a_dwVersionLS) {
  const char* kWhere = "USmartUpdateEx::needUpdate()";
  if (!a_pszFileName) {
    Q9LOG_ERROR(kWhere, "filename is NULL");
    return 1;
  }
  if (!*a_pszFileName) {
    Q9LOG_ERROR(kWhere, "filename is empty");
    return 1;
  }
  struct stat st {};
  if (::stat(a_pszFileName, &st) != 0) {
    Q9LOG_DETAIL(kWhere, "file is missing", a_pszFileName);
    return 1;
  }
  DWORD ms = 0, ls = 0;
  if (getVersion(a_pszFileName, ms, ls) != 0) {
    Q9LOG_DETAIL(kWhere, "getVersion() failed", a_pszFileName);
    return 1;
  }
  // Guards the formatting as well as the output, so the long line is built only when the level
  // calls for it.
  if (g_pErrorLog && g_pErrorLog->GetLogLevel() > 47) {
    CString line = SFormat("current version %s %d %d (%d.%d.%d.%d) reqested 0x%08x 0x%08x (%d.%d.%d.%d)", a_pszFileName,
                           static_cast<int>(ms), static_cast<int>(ls), static_cast<int>(ms >> 16),
                           static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF),
                           a_dwVersionMS, a_dwVersionLS, static_cast<int>(a_dwVersionMS >> 16),
                           static_cast<int>(a_dwVersionMS & 0xFFFF), static_cast<int>(a_dwVersionLS >> 16),
                           static_cast<int>(a_dwVersionLS & 0xFFFF));
    Q9LOG_DETAIL(kWhere, line);
  }
  // No downgrade: only a wanted version above the installed one is an update.
  if (a_dwVersionMS != ms) return a_dwVersionMS > ms ? 1 : 0;
  return a_dwVersionLS > ls ? 1 : 0;
}

// Returns 2 when the component is missing or broken, 1 when it is intact but older than the
// codebase asks for, and 0 when nothing is to be done. The health checks come before the version
// comparison, so a damaged component is reinstalled even if its version is current.
// needUpdateIfEnabled and isProceedWithUpdate rely on the difference between 1 and 2.
int USmartUpdateEx::needUpdate(const CString& a_csCLSID, const CString& a_csCodebase) {
  const char* kWhere = "USmartUpdateEx::needUpdate()";
  if (a_csCLSID.IsEmpty()) {
    Q9LOG_DETAIL(kWhere, "a_csCLSID is empty - proceed with update");
    return 2;
  }
  DWORD level = GetCurrentProcessIntegrityLevel();
  // Only these two exact levels count as elevated; any other value takes the per-user route below.
  bool elevated = level == SECURITY_MANDATORY_HIGH_RID || level == SECURITY_MANDATORY_SYSTEM_RID;
  if (elevated) Q9LOG_DETAIL(kWhere, "running on high integrity level");

  CString path;
  ReadInstalledPathEx(path, elevated, a_csCLSID, CString());
  if (path.IsEmpty()) {
    Q9LOG_DETAIL(kWhere, "Installed path was not found - proceed with update");
    return 2;
  }
  UUpdateInfo info;
  ParseUpdateInfo(a_csCodebase, &info);

  // Services are compared by version only; they carry no control registration.
  if (StartsWithService(a_csCLSID)) return needUpdate(path, info.dwVersionMS, info.dwVersionLS);

  if (!CheckModuleSignature(path)) {
    Q9LOG_DETAIL(kWhere, "no valid signature found", path);
    return 2;
  }
  HKEY root = HKEY_LOCAL_MACHINE;
  // The registration checks must look in the hive the component was installed to. An elevated
  // process stays with the machine hive whatever the scope mask says.
  if (!elevated && (ReadInstalledScopeMask(a_csCLSID) & 2)) root = HKEY_CURRENT_USER;

  int store = CheckCodeStoreDatabase(root, a_csCLSID);
  if (store == 2) return 2;
  // A missing code store entry is only logged; the class registration check below still decides
  // whether the component is broken.
  if (store == 0) {
    Q9LOG_DETAIL(kWhere, "No Code Store Database installation for provided CLSID - registry is missing", a_csCLSID,
                 SGetLastErrorText());
  }
  if (CheckKnownClassID(root, a_csCLSID) == 2) {
    Q9LOG_ERROR(kWhere, "Type library or class ID registration is broken - some registry key is missing (hKey, CLSID)",
                SGetHKeyName(root), a_csCLSID);
    return 2;
  }
  // The file comparison is reduced to 0 or 1 so that it cannot be confused with the 2 for a broken
  // component.
  return needUpdate(path, info.dwVersionMS, info.dwVersionLS) != 0 ? 1 : 0;
}

int USmartUpdateEx::needUpdateIfEnabled(const CString& a_csCLSID, const CString& a_csCodebase) {
  int r = needUpdate(a_csCLSID, a_csCodebase);
  // A missing or broken component is installed even when updates are off.
  if (r == 1 && !IsWebComponentsUpdateEnabled() && IsKnownComponent(a_csCLSID)) {
    CString name = FindComponentDescriptionByClsid(a_csCLSID);
    if (name.IsEmpty()) {
      const char* group = FindComponentNameByClsid(a_csCLSID);
      name = group ? group : "";
    }
    UArgFormatter text("Updates were disabled by registry settings. Skipping update of %1.");
    text.arg(name);
    // The log adds the level-0 fields "0,,,, " of a line written whatever the level.
    if (g_pErrorLog) g_pErrorLog->WriteLog("%s\n", text.str().GetString());
    return 0;
  }
  return r;
}

bool USmartUpdateEx::isProceedWithUpdate() {
  const char* kWhere = "USmartUpdateEx::isProceedWithUpdate()";
  // Stored before the scheme check, so m_nUpdateNeed is already set when that check throws.
  m_nUpdateNeed = needUpdateIfEnabled(m_strClsid, m_strCodebase);
  // Outside a service, a codebase that cannot be parsed or is neither HTTP nor HTTPS raises an
  // exception instead of returning false, even if no update is needed.
  if (!m_bInService && m_bCheckCodebaseScheme) {
    int scheme = 0;
    CString host, object;
    std::uint32_t port = 0;
    bool parsed = false;
    try {
      parsed = ParseURL_WININET(m_strCodebase, scheme, host, object, port, false);
    } catch (const UException&) {
      parsed = false;  // a URL the canonicaliser refuses cannot be parsed either
    }
    if (!parsed) Q9_THROW(-1, kWhere, "ParseURL() failed", LoggableURL(m_strCodebase));
    if (scheme != kSchemeHttp && scheme != kSchemeHttps)
      Q9_THROW(-1, kWhere, "protocol is not allowed", LoggableURL(m_strCodebase));
  }
  Q9LOG_DETAIL(kWhere, "needUpdate, flags", m_nUpdateNeed, m_nUpdateFlags);
  // Flags value 2 holds back a plain version update (need 1) but not the installation of a missing
  // or broken component (need 2).
  return m_nUpdateNeed == 2 || (m_nUpdateNeed == 1 && m_nUpdateFlags != 2);
}

// Gives the stop flag as an error code: 0 to carry on, ERROR_CANCELLED once a stop was requested.
int USmartUpdateEx::IsStopRequested(int) { return m_bStopRequested ? static_cast<int>(ERROR_CANCELLED) : 0; }
