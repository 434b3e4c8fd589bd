// The client's settings read from and written to its profile files, and the
// merge of a dynamic profile.
#include "StandaloneProfile.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "m_crypted.h"
#include "m_log.h"

namespace {

// Moves the client's settings between the profile documents and plain members, and folds a
// gateway's dynamic profile into the per-user document. Init has to have loaded the documents
// first. LoadSettings fills the members in steps whose order matters: the history switch steers
// the password policy, and the DNS suffixes steer the connection mode. SaveSettings goes the other
// way through the setters that obey the lock rule, and writes the file on request.
// LoadDynamicProfile edits the documents directly and changes which one is the administrator's, so
// LoadSettings has to run again before m_serverList and the labels show the result.
constexpr int kMaxHistory = 10;
// Bounds the entries SaveServerList reads and shifts when no history is kept.
constexpr int kMaxReordered = 100;

CString Item(const char* pattern, int n) { return SFormat(pattern, n); }

// Counting starts at 0, so Entry(0) is "PROFILE\SERVERS\SITEM[0]". The number is a position:
// deleting an entry moves the later ones down, and a path built before the deletion then names
// another entry.
CString Entry(int n) { return Item("PROFILE\\SERVERS\\SITEM[%d]", n); }

CString Member(const CString& entry, const char* name) { return entry + "\\" + name; }

const char* YesNo(bool on) { return on ? "YES" : "NO"; }

}  // namespace

const char* GetConnectionModeName(int mode) {
  switch (mode) {
    case ALWAYS_CONNECTED: return "ALWAYS_CONNECTED";
    case ALWAYS_DISCONNECTED: return "ALWAYS_DISCONNECTED";
    case NLA_AUTO_CONNECT: return "NLA_AUTO_CONNECT";
    default: return "UNKNOWN";
  }
}

int ParseConnectionMode(const char* text) {
  if (!text) return CONNECTION_MODE_UNKNOWN;
  // Going through GetConnectionModeName keeps reading and writing on the same texts. "UNKNOWN"
  // gives 0, and so does "always_connected" in small letters.
  for (int mode : {ALWAYS_CONNECTED, ALWAYS_DISCONNECTED, NLA_AUTO_CONNECT})
    if (std::strcmp(text, GetConnectionModeName(mode)) == 0) return mode;
  return CONNECTION_MODE_UNKNOWN;
}

bool CStandaloneProfile::ReadFlag(const char* path) {
  CString text;
  // An absent element, an empty one and a text other than YES all read as off; letter case does
  // not matter.
  return GetValue(path, text) && text.CompareNoCase("YES") == 0;
}

// ---------------------------------------------------------------------------
// Loading

bool CStandaloneProfile::LoadSettings() {
  // Shared by the steps below and may still hold an earlier value, so it is used just where the
  // read before it succeeded.
  CString text;
  // 1. The log-off application: the setup profile's alone.
  m_bLogoffDoNotWarnUser =
      m_setupDoc.GetValue("PROFILE\\SCRIPTING\\LOGOFF\\DONOTWARNUSER", text) && text.CompareNoCase("YES") == 0;
  m_bLogoffEnabled = m_setupDoc.GetValue("PROFILE\\SCRIPTING\\LOGOFF\\ENABLED", text) && text.CompareNoCase("YES") == 0;

  // 2. The lock flags offered to the user interface.
  bool* locks[] = {&m_bUiLimited, &m_bSessionLimited, &m_bServersLimited, &m_bProxyLimited};
  const char* sections[] = {"PROFILE\\UI", "PROFILE\\SESSION", "PROFILE\\SERVERS", "PROFILE\\PROXY"};
  // The two arrays are paired by index and have to keep the same order. GetLimitedAttribute also
  // reports a mark in the per-user file, so a flag can be set here for a section that the setters
  // still accept.
  for (int i = 0; i < 4; ++i) *locks[i] = GetLimitedAttribute(sections[i], text) && text.CompareNoCase("YES") == 0;

  // 3. User interface and session switches.
  m_strUserNameLabel = GetValue("PROFILE\\UI\\FORMS\\LOGIN\\USERNAME_LABEL", text)
                           ? text
                           : CString(q9profile::ProfileString(q9profile::IDS_USERNAME_LABEL));
  m_strPasswordLabel = GetValue("PROFILE\\UI\\FORMS\\LOGIN\\PASSWORD_LABEL", text)
                           ? text
                           : CString(q9profile::ProfileString(q9profile::IDS_PASSWORD_LABEL));
  // A missing switch turns the member off, even where its start value in the class is true.
  m_bToolbarVisible = ReadFlag("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\VISIBLE");
  m_bStatusbarVisible = ReadFlag("PROFILE\\UI\\TOOLBARS\\STATUSBAR\\VISIBLE");
  m_bToolTips = ReadFlag("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOOLTIPS");
  m_bToaster = ReadFlag("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOASTER");
  m_bAdvancedMode = false;
  m_bMinimizeToTray = ReadFlag("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TRAY_ON_MIN");
  // Small icons only when absent or exactly "SMALL".
  m_bBigIcons = GetValue("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\ICON_SIZE", text) && std::strcmp(text, "SMALL") != 0;
  m_bToolbarLabels = ReadFlag("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\LABELS");
  m_bKeepHistory = ReadFlag("PROFILE\\SESSION\\SAVEONEXIT");
  // This switch and the history switch above have to be known before the password policy is worked
  // out.
  m_bSavePasswordsAllowed = ReadFlag("PROFILE\\SESSION\\SAVEPASSWORDS");

  // 4. The password policy.
  if (m_bSavePasswordsAllowed) {
    // Without a stated mode the policy follows the history switch: disk when history is kept,
    // memory when it is not.
    if (!GetValue("PROFILE\\SESSION\\PASSWORD_POLICY\\MODE", text)) {
      m_bPasswordsOnDisk = m_bKeepHistory;
    } else if (text.CompareNoCase("disk") == 0) {
      if (m_bKeepHistory) {
        m_bPasswordsOnDisk = true;
      } else {
        Q9LOG_WARN("CStandaloneProfile::LoadSettings", "Password policy cannot be enforced if not maintaining history",
                   text);
        // Disk passwords live in the server entries, which are not maintained without history.
        // Remembering is therefore turned off altogether instead of falling back to memory.
        m_bSavePasswordsAllowed = false;
        m_bPasswordsOnDisk = false;
      }
    } else if (text.CompareNoCase("memory") == 0) {
      m_bPasswordsOnDisk = false;
    } else {
      Q9LOG_WARN("CStandaloneProfile::LoadSettings", "Unknown Password Policy Method", text);
      // An unknown mode counts as memory, which keeps passwords out of the file.
      m_bPasswordsOnDisk = false;
    }
  } else {
    m_bPasswordsOnDisk = false;
  }

  // 5.
  int timeout = 0;
  GetIntValue("PROFILE\\SESSION\\PASSWORD_POLICY\\TIMEOUT", timeout);
  // A negative timeout becomes INT_MAX minutes. The 32-bit tick difference reaches at most
  // 4294967295 / 60000 = 71582 minutes, so such a lifetime does not run out.
  m_dwCredentialLifetime = static_cast<DWORD>(timeout < 0 ? INT_MAX : timeout);
  m_bWebtopLogon = !(GetValue("PROFILE\\SESSION\\LOGON\\MODE", text) && std::strcmp(text, "STANDALONE") == 0);
  m_bStayConnected = ReadFlag("PROFILE\\SESSION\\STAYCONNECTED");
  // An absent mode counts as YES. Texts other than YES and NO, not just "PROMPT", lead to
  // prompting.
  if (!GetValue("PROFILE\\SESSION\\UPDATE\\MODE", text) || text.CompareNoCase("YES") == 0) m_iUpdateMode = UPDATE_INSTALL;
  else if (text.CompareNoCase("NO") == 0) m_iUpdateMode = UPDATE_NEVER;
  else m_iUpdateMode = UPDATE_PROMPT;
  // GetIntValue has already set the member to 0 when it fails, so the default has to be put back.
  if (!GetIntValue("PROFILE\\SESSION\\RECONNECTIONS", m_iReconnections)) m_iReconnections = 5;

  // 6. The client always runs in simple mode.
  if (!m_bAdvancedMode) {
    // These assignments override what steps 3 and 5 read, since m_bAdvancedMode was cleared above.
    // The next SaveSettings writes the overridden values to sections that are not locked.
    m_bToolTips = false;
    m_bToolbarVisible = false;
    m_bStatusbarVisible = false;
    m_bWebtopLogon = true;
  }

  // 7. The server list, most recent first.
  m_serverList.clear();
  for (int n = 0;; ++n) {
    ULastInfo entry;
    // The first position without an address ends the list, so entries behind a gap are not seen.
    if (!ReadServerEntries(Entry(n), entry)) break;
    m_serverList.push_back(entry);
  }

  // 8. The auto-launch server heads the list.
  if (Host().IsAutoLaunch() && GetValue("PROFILE\\AUTOLAUNCH\\SERVER\\ADDRESS", text)) {
    ULastInfo entry;
    if (ULastInfo* known = m_serverList.FindServer(text)) {
      // Copied before the removal, because known points into the list and is no longer valid once
      // the node is gone. Removing the old place keeps the server from appearing twice after
      // push_front.
      entry = *known;
      m_serverList.Remove(known);
    } else {
      entry.SetServer(text);
      GetValue("PROFILE\\AUTOLAUNCH\\SERVER\\ALIAS", entry.m_strAlias);
      GetValue("PROFILE\\AUTOLAUNCH\\SERVER\\ORIGIN", entry.m_strOrigin);
      GetValue("PROFILE\\AUTOLAUNCH\\SERVER\\USER", entry.m_strUser);
      // Stored secrets are taken over just when history is kept and the auto-launch section itself
      // asks for saved passwords.
      if (m_bKeepHistory && ReadFlag("PROFILE\\AUTOLAUNCH\\SERVER\\SAVEPASSWORDS")) {
        entry.m_iSavePasswords = 1;
        // The value arrives in the clear and is protected again for its time in memory, as in
        // ReadServerEntries.
        if (GetProtectedValue("PROFILE\\AUTOLAUNCH\\SERVER\\PASSWORD", entry.m_strPassword))
          UCryptedString::EncryptString(entry.m_strPassword);
        GetProtectedValue("PROFILE\\AUTOLAUNCH\\SERVER\\OPTIONAL_FIELD", entry.m_strOptionalField);
      } else {
        entry.m_iSavePasswords = 0;
      }
    }
    m_serverList.push_front(entry);
  }

  // 9. Proxy values, carried between file and memory.
  GetIntValue("PROFILE\\PROXY\\PROXY_TYPE", m_iProxyType);
  // A missing number becomes 0 through GetIntValue, so nothing from an earlier load stays behind.
  GetIntValue("PROFILE\\PROXY\\AUTODETECT", m_iProxyAutodetect);
  GetIntValue("PROFILE\\PROXY\\AUTOCONFIGSCRIPT", m_iProxyAutoConfigScript);
  // Emptied on failure so that a script address from an earlier load does not live on.
  if (!GetValue("PROFILE\\PROXY\\AUTOCONFIGSCRIPTURL", m_strProxyAutoConfigScriptUrl)) m_strProxyAutoConfigScriptUrl.Empty();
  GetIntValue("PROFILE\\PROXY\\PROXYSERVER", m_iProxyServer);
  if (!GetValue("PROFILE\\PROXY\\PROXYSERVERADDRESS", m_strProxyServerAddress)) m_strProxyServerAddress.Empty();
  GetIntValue("PROFILE\\PROXY\\PROXYSERVERPORT", m_iProxyServerPort);

  // 10. Update packages: the dynamic profile's alone.
  m_packages.clear();
  for (int n = 0;; ++n) {
    CString base = Item("PROFILE\\AUTOUPDATE\\PACKAGE[%d]", n);
    CPackageItem package;
    // The source is the required part of a package; the first one without it ends the list. The
    // other texts may be missing.
    if (!m_dynamicDoc.GetValue(base + "\\SOURCE", package.m_strSource) || package.m_strSource.IsEmpty()) break;
    package.m_iNeedInstall = m_dynamicDoc.GetValue(base + "\\NEEDINSTALL", text) && text.CompareNoCase("YES") == 0;
    m_dynamicDoc.GetValue(base + "\\ITEM\\VERSION", package.m_strVersion);
    m_dynamicDoc.GetValue(base + "\\ITEM\\CLSID", package.m_strClsid);
    m_dynamicDoc.GetValue(base + "\\ITEM\\FILE", package.m_strFile);
    m_dynamicDoc.GetValue(base + "\\ITEM\\DESTINATION_DIR", package.m_strDestinationDir);
    m_packages.push_back(package);
  }

  // 11. Corporate DNS suffixes: the per-user list, else the setup profile's.
  std::vector<CString> suffixes;
  for (int n = 0; GetValue(Item("PROFILE\\LOCATIONS\\CORPORATE\\DNSSUFFIX[%d]", n), text); ++n)
    suffixes.push_back(text);
  // Used just when the first loop found nothing; the two lists are not mixed.
  if (suffixes.empty())
    for (int n = 0; m_setupDoc.GetValue(Item("PROFILE\\LOCATIONS\\CORPORATE\\DNSSUFFIX[%d]", n), text) && !text.IsEmpty();
         ++n)
      suffixes.push_back(text);
  {
    // The list was built in a local vector and is moved in under the lock, so CorporateDnsSuffixes
    // sees either the old list or the new one and waits no longer than the move takes.
    std::lock_guard<std::mutex> hold(*m_dnsSuffixLock);
    m_dnsSuffixes = std::move(suffixes);
  }

  // 12.
  LoadConnectionMode();
  return true;
}

std::vector<CString> CStandaloneProfile::CorporateDnsSuffixes() const {
  // The returned copy is made before the guard is released at the end of the scope.
  std::lock_guard<std::mutex> hold(*m_dnsSuffixLock);
  return m_dnsSuffixes;
}

// Chooses the mode from the setup profile's switches or from the last stored mode, then checks it
// against the DNS suffixes. It has to run after LoadSettings has filled m_dnsSuffixes; run
// earlier, it would take the fallback at the end for lack of suffixes.
void CStandaloneProfile::LoadConnectionMode() {
  if (m_bLockedMode) {
    // InitBody sets locked mode for options 0 and 2, so the other branch here stands for option 0.
    if (m_iDisconnectedTrafficOption == 2) {
      m_iConnectionMode = NLA_AUTO_CONNECT;
    } else {
      m_iConnectionMode = ALWAYS_CONNECTED;
      if (!m_dnsSuffixes.empty()) {
        {
          std::lock_guard<std::mutex> hold(*m_dnsSuffixLock);
          m_dnsSuffixes.clear();
        }
        Q9LOG_WARN("CStandaloneProfile::LoadSettings",
                   "DNS suffixes are configured but will be ignored for always connected client mode");
      }
    }
  } else if (m_bAlwaysConnectedMode) {
    // Option 1 is the case in which InitBody leaves the client unlocked although always-connected
    // mode is on. The user's stored mode is not consulted in either case.
    m_iConnectionMode = m_iDisconnectedTrafficOption == 1 ? NLA_AUTO_CONNECT : ALWAYS_CONNECTED;
  } else {
    CString text;
    if (GetValue("PROFILE\\STATE\\LAST_CONNECTION_MODE", text)) {
      int mode = ParseConnectionMode(text);
      if (mode != CONNECTION_MODE_UNKNOWN) {
        m_iConnectionMode = mode;
        Q9LOG_DETAILF("CStandaloneProfile::LoadSettings", "Last connection mode loaded: %1", text);
      } else {
        m_iConnectionMode = NLA_AUTO_CONNECT;
        Q9LOG_DETAILF("CStandaloneProfile::LoadSettings", "Incorrect connection mode: %1", text);
      }
    } else {
      // With nothing stored the member keeps its value, which is NLA_AUTO_CONNECT on the first
      // load.
      Q9LOG_WARNF("CStandaloneProfile::LoadSettings", "Connection mode is not configured. Current connection mode: %1",
                  GetConnectionModeName(m_iConnectionMode));
    }
  }
  // Applies to each branch above: a stored "NLA_AUTO_CONNECT" with an empty suffix list ends as
  // ALWAYS_CONNECTED. Without suffixes there is no corporate network to recognize.
  if (m_iConnectionMode == NLA_AUTO_CONNECT && m_dnsSuffixes.empty()) {
    m_iConnectionMode = ALWAYS_CONNECTED;
    Q9LOG_WARN("CStandaloneProfile::LoadSettings", "DNS suffixes are not configured. Fallback to 'stay connected' mode");
  }
}

// Reads one entry under the lock rule. False means that the position has no address, which is how
// the loops over the list find its end; entry is then blank, since it is reset first.
bool CStandaloneProfile::ReadServerEntries(const char* entryPath, ULastInfo& entry) {
  entry = ULastInfo();
  const CString base(entryPath);
  CString text;
  if (!GetValue(Member(base, "ADDRESS"), text)) return false;
  entry.SetServer(text);
  GetValue(Member(base, "USER"), entry.m_strUser);
  GetIntValue(Member(base, "SSL_CERT_AUTOLOGIN"), entry.m_iSslCertAutoLogin);
  GetIntValue(Member(base, "SSL_CERT_LOGIN_TO_WEBTOP"), entry.m_iSslCertLoginToWebtop);
  entry.m_iSavePasswords = 0;
  // Certificate logon excludes saved passwords: with SSL_CERT_AUTOLOGIN other than 0 the stored
  // switch is ignored and the secrets below are not read.
  if (entry.m_iSslCertAutoLogin == 0) entry.m_iSavePasswords = ReadFlag(Member(base, "SAVEPASSWORDS")) ? 1 : 0;
  if (entry.m_iSavePasswords) {
    // The file's protection is taken off by the read and the process's own is put on for memory;
    // WriteServerEntries makes the opposite change.
    if (GetProtectedValue(Member(base, "PASSWORD"), entry.m_strPassword))
      UCryptedString::EncryptString(entry.m_strPassword);
    GetProtectedValue(Member(base, "OPTIONAL_FIELD"), entry.m_strOptionalField);
  }
  GetValue(Member(base, "ALIAS"), entry.m_strAlias);
  GetValue(Member(base, "ORIGIN"), entry.m_strOrigin);
  return true;
}

// ---------------------------------------------------------------------------
// Saving

bool CStandaloneProfile::WriteServerEntries(const char* entryPath, const ULastInfo& entry) {
  // The setters' results are not looked at. In a locked section each write is refused and the
  // entry stays as it is, yet the method returns true.
  const CString base(entryPath);
  SetValue(Member(base, "ADDRESS"), entry.m_strServer);
  SetValue(Member(base, "USER"), entry.m_strUser);
  SetValue(Member(base, "ALIAS"), entry.m_strAlias);
  SetValue(Member(base, "ORIGIN"), entry.m_strOrigin);
  SetIntValue(Member(base, "SSL_CERT_AUTOLOGIN"), entry.m_iSslCertAutoLogin);
  SetIntValue(Member(base, "SSL_CERT_LOGIN_TO_WEBTOP"), entry.m_iSslCertLoginToWebtop);
  if (entry.m_iSavePasswords && !entry.m_strPassword.IsEmpty()) {
    // Decryption works on a copy, so the entry keeps its protected form. The copy is wiped as soon
    // as it has been stored.
    CString plain = entry.m_strPassword;
    UCryptedString::DecryptString(plain);
    SetProtectedValue(Member(base, "PASSWORD"), plain);
    WipeString(plain);
  } else {
    // Written empty instead of being skipped: the position may have belonged to another server,
    // whose password would otherwise stay with this address.
    SetValue(Member(base, "PASSWORD"), "");
  }
  if (entry.m_iSavePasswords && !entry.m_strOptionalField.IsEmpty())
    SetProtectedValue(Member(base, "OPTIONAL_FIELD"), entry.m_strOptionalField);
  else
    SetValue(Member(base, "OPTIONAL_FIELD"), "");
  SetValue(Member(base, "SAVEPASSWORDS"), YesNo(entry.m_iSavePasswords != 0));
  return true;
}

// With history the members are the source and the list is written out from the front. Without it
// the file is the source, and the one thing taken from memory is which server heads the list.
void CStandaloneProfile::SaveServerList() {
  if (m_bKeepHistory) {
    int n = 0;
    for (const ULastInfo& entry : m_serverList) {
      // Stops after ten entries, positions 0 to 9; the list in memory may be longer.
      if (n >= kMaxHistory || !WriteServerEntries(Entry(n), entry)) break;
      ++n;
    }
    return;
  }
  if (m_serverList.empty()) return;
  // Without history the file's list keeps its order, but the server used last moves to the top.
  const CString head = m_serverList.front().m_strServer;
  // When the loop ends, count is the number of entries read and found is the position of the first
  // one with the head's address, or -1.
  int count = 0, found = -1;
  ULastInfo foundEntry;
  for (; count < kMaxReordered; ++count) {
    ULastInfo entry;
    if (!ReadServerEntries(Entry(count), entry)) break;
    if (found < 0 && std::strcmp(entry.m_strServer, head) == 0) {
      found = count;
      // Kept in full, because the entry is deleted from the document before it is written back at
      // the top.
      foundEntry = entry;
    }
  }
  // A server that the file does not list is not added; without history a new address leaves no
  // trace here.
  if (found < 0) return;
  // Removing the entry first closes its gap. With A, B, C, D and C used last, the document then
  // holds A, B, D.
  RemoveValue(Entry(found));
  // Runs from the end down so that no entry is overwritten before it has been read. In the example
  // count is 4: D goes to position 3, B to 2 and A to 1, and C is then written at 0, giving C, A,
  // B, D.
  for (int j = count - 1; j >= 1; --j) {
    ULastInfo moved;
    if (!ReadServerEntries(Entry(j - 1), moved) || !WriteServerEntries(Entry(j), moved)) break;
  }
  WriteServerEntries(Entry(0), foundEntry);
}

// Writes refused by the lock rule are passed over in silence, so the result tells about the file
// and not about single values. The password policy, the login labels and the DNS suffixes are not
// written back here.
bool CStandaloneProfile::SaveSettings(bool saveToFile) {
  SetValue("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOOLTIPS", YesNo(m_bToolTips));
  SetValue("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOASTER", YesNo(m_bToaster));
  SetValue("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\MODE", m_bAdvancedMode ? "ADVANCED" : "SIMPLE");
  SetValue("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TRAY_ON_MIN", YesNo(m_bMinimizeToTray));
  SetValue("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\VISIBLE", YesNo(m_bToolbarVisible));
  SetValue("PROFILE\\UI\\TOOLBARS\\STATUSBAR\\VISIBLE", YesNo(m_bStatusbarVisible));
  SetValue("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\ICON_SIZE", m_bBigIcons ? "BIG" : "SMALL");
  SetValue("PROFILE\\UI\\TOOLBARS\\TOOLBAR\\LABELS", YesNo(m_bToolbarLabels));
  SetValue("PROFILE\\SESSION\\SAVEONEXIT", YesNo(m_bKeepHistory));
  SetValue("PROFILE\\SESSION\\STAYCONNECTED", YesNo(m_bStayConnected));
  SetValue("PROFILE\\SESSION\\UPDATE\\MODE", m_iUpdateMode == UPDATE_INSTALL  ? "YES"
                                             : m_iUpdateMode == UPDATE_PROMPT ? "PROMPT"
                                                                              : "NO");
  SetIntValue("PROFILE\\SESSION\\RECONNECTIONS", m_iReconnections);
  SetValue("PROFILE\\SESSION\\LOGON\\MODE", m_bWebtopLogon ? "WEBTOP" : "STANDALONE");
  SetIntValue("PROFILE\\PROXY\\PROXY_TYPE", m_iProxyType);
  SetIntValue("PROFILE\\PROXY\\AUTODETECT", m_iProxyAutodetect);
  SetIntValue("PROFILE\\PROXY\\AUTOCONFIGSCRIPT", m_iProxyAutoConfigScript);
  SetValue("PROFILE\\PROXY\\AUTOCONFIGSCRIPTURL", m_strProxyAutoConfigScriptUrl);
  SetIntValue("PROFILE\\PROXY\\PROXYSERVER", m_iProxyServer);
  SetValue("PROFILE\\PROXY\\PROXYSERVERADDRESS", m_strProxyServerAddress);
  SetIntValue("PROFILE\\PROXY\\PROXYSERVERPORT", m_iProxyServerPort);
  // In always-connected mode the setup profile dictates the mode. Leaving the stored value alone
  // keeps the user's last choice for a time when that mode is off.
  if (!m_bAlwaysConnectedMode)
    SetValue("PROFILE\\STATE\\LAST_CONNECTION_MODE", GetConnectionModeName(m_iConnectionMode));
  SaveServerList();
  if (!saveToFile) return true;
  // Until this call the changes exist just in the document in memory.
  return m_clientDoc.SaveUXML(m_strClientPath);
}

void CStandaloneProfile::UpdateServerEntry(const char* address) {
  if (ULastInfo* entry = m_serverList.FindServer(address)) entry->SetServer(address);
}

// ---------------------------------------------------------------------------
// The dynamic profile

bool CStandaloneProfile::LoadDynamicProfile(const char* file, const char* gatewayAddress, bool trusted) {
  // Cleared before anything can fail, so after an unsuccessful load the setup profile is the
  // administrator document again.
  m_dwFlags = 0;
  if (!file || !*file) return false;
  if (!m_dynamicDoc.LoadUXML(file)) return false;
  // Set once the document is loaded: from here on IsLimited and the locked reads go to the dynamic
  // profile. The merge below works on m_clientDoc directly and is not held back by the dynamic
  // profile's own LIMITED marks.
  m_dwFlags = kDynamicIsAdministrator | (trusted ? DWORD{kDynamicIsTrusted} : DWORD{0});
  const CString gateway(gatewayAddress ? gatewayAddress : "");
  // Has to come before the loop below, since the gateway's own entry may be one that the merge
  // adds.
  MergeServerList(gateway);

  // The current session's user and certificate logon go into the gateway's entry.
  CString text;
  for (int n = 0; m_clientDoc.GetValue(Member(Entry(n), "ADDRESS"), text) && !text.IsEmpty(); ++n) {
    // The address has to match exactly, letter case included. The first match takes the values and
    // ends the loop.
    if (std::strcmp(text, gateway) != 0) continue;
    if (m_dynamicDoc.GetValue("PROFILE\\CURRENTSESSION\\USER", text) && !text.IsEmpty())
      m_clientDoc.SetValue(Member(Entry(n), "USER"), text);
    // Unlike the user name, which is kept when the session names none, the two certificate numbers
    // are written in any case. Starting from 0, a missing element switches certificate logon off
    // in the entry.
    int value = 0;
    m_dynamicDoc.GetIntValue("PROFILE\\CURRENTSESSION\\SSL_CERT_AUTOLOGIN", value);
    m_clientDoc.SetIntValue(Member(Entry(n), "SSL_CERT_AUTOLOGIN"), value);
    value = 0;
    m_dynamicDoc.GetIntValue("PROFILE\\CURRENTSESSION\\SSL_CERT_LOGIN_TO_WEBTOP", value);
    m_clientDoc.SetIntValue(Member(Entry(n), "SSL_CERT_LOGIN_TO_WEBTOP"), value);
    break;
  }
  for (const char* label : {"PROFILE\\UI\\FORMS\\LOGIN\\USERNAME_LABEL", "PROFILE\\UI\\FORMS\\LOGIN\\PASSWORD_LABEL"})
    if (m_dynamicDoc.GetValue(label, text) && !text.IsEmpty()) m_clientDoc.SetValue(label, text);

  // The DNS suffixes are replaced by the gateway's.
  m_dnsSuffixes.clear();
  // The whole branch goes, since writing over it would leave a tail: three old suffixes and one
  // new one would keep positions 1 and 2. If the gateway sends none, the next LoadSettings falls
  // back to the setup profile's list.
  m_clientDoc.DeleteElement("PROFILE\\LOCATIONS");
  for (int n = 0;; ++n) {
    CString path = Item("PROFILE\\LOCATIONS\\CORPORATE\\DNSSUFFIX[%d]", n);
    if (!m_dynamicDoc.GetValue(path, text) || text.IsEmpty()) break;
    m_clientDoc.SetValue(path, text);
    m_dnsSuffixes.push_back(text);
  }
  return true;
}

// Works in two passes over the per-user document: the first updates or adds what the gateway
// lists, the second removes what it has withdrawn. The ORIGIN written in the first pass is how a
// later merge knows which entries came from this gateway.
bool CStandaloneProfile::MergeServerList(const char* gatewayAddress) {
  const CString gateway(gatewayAddress ? gatewayAddress : "");
  std::vector<CString> listed;
  CString address, alias, other;
  for (int i = 0; m_dynamicDoc.GetValue(Member(Entry(i), "ADDRESS"), address) && !address.IsEmpty(); ++i) {
    listed.push_back(address);
    // An entry without an alias goes by its address, here and for the per-user side below, so that
    // both sides have a name to compare.
    if (!m_dynamicDoc.GetValue(Member(Entry(i), "ALIAS"), alias) || alias.IsEmpty()) alias = address;
    // The per-user entry of the same alias (letter case aside), else a new one at the end.
    int j = 0;
    for (; m_clientDoc.GetValue(Member(Entry(j), "ADDRESS"), other) && !other.IsEmpty(); ++j) {
      CString otherAlias;
      if (!m_clientDoc.GetValue(Member(Entry(j), "ALIAS"), otherAlias) || otherAlias.IsEmpty()) otherAlias = other;
      // Matching by alias lets a server change its address: an entry "office" at the old address
      // is found by "Office" and receives the new one, instead of a second entry being added.
      if (otherAlias.CompareNoCase(alias) == 0) break;
    }
    // If no alias matched, j is the first free position and these writes create the entry there.
    m_clientDoc.SetValue(Member(Entry(j), "ADDRESS"), address);
    m_clientDoc.SetValue(Member(Entry(j), "ALIAS"), alias);
    m_clientDoc.SetValue(Member(Entry(j), "ORIGIN"), gateway);
  }
  // Entries this gateway brought earlier and no longer lists go.
  for (int j = 0; m_clientDoc.GetValue(Member(Entry(j), "ADDRESS"), address) && !address.IsEmpty();) {
    CString origin;
    m_clientDoc.GetValue(Member(Entry(j), "ORIGIN"), origin);
    bool stillListed = false;
    for (const CString& l : listed) stillListed = stillListed || std::strcmp(l, address) == 0;
    // Entries with another origin stay even when this gateway does not list them. After a deletion
    // the next entry moves into position j, so j advances just when the entry was kept; otherwise
    // that next entry would be skipped.
    if (!stillListed && std::strcmp(origin, gateway) == 0) m_clientDoc.DeleteElement(Entry(j));
    else ++j;
  }
  return true;
}

CString CStandaloneProfile::DynamicValue(const char* path) {
  CString text;
  // The flag is tested because a failed LoadDynamicProfile clears it, whatever the document holds
  // by then. Without a dynamic profile the result is empty.
  if (m_dwFlags & kDynamicIsAdministrator) m_dynamicDoc.GetValue(path, text);
  return text;
}

CString CStandaloneProfile::GetOAuthClientId() { return DynamicValue("PROFILE\\AUTH\\OAUTH2\\CLIENT_ID"); }
CString CStandaloneProfile::GetOAuthClientSecret() { return DynamicValue("PROFILE\\AUTH\\OAUTH2\\CLIENT_SECRET"); }
CString CStandaloneProfile::GetOAuthScopes() { return DynamicValue("PROFILE\\AUTH\\OAUTH2\\SCOPES"); }
CString CStandaloneProfile::GetOAuthAuthorizationEndpoint() {
  return DynamicValue("PROFILE\\AUTH\\OAUTH2\\AUTHORIZATION_ENDPOINT");
}
CString CStandaloneProfile::GetOAuthTokenEndpoint() { return DynamicValue("PROFILE\\AUTH\\OAUTH2\\TOKEN_ENDPOINT"); }
CString CStandaloneProfile::GetOAuthDoneURI() { return DynamicValue("PROFILE\\AUTH\\OAUTH2\\DONE_URI"); }

bool CStandaloneProfile::DynamicSetting(const char* path) {
  // The refusals are tested one by one so that the log tells which condition was missing: a loaded
  // profile, its trusted mark or the value itself. The caller sees false for each of them, the
  // same as for a value other than YES.
  if (!(m_dwFlags & kDynamicIsAdministrator)) {
    Q9LOG_DETAIL("CStandaloneProfile::DynamicSetting", "Dynamic profile not present");
    return false;
  }
  if (!(m_dwFlags & kDynamicIsTrusted)) {
    Q9LOG_DETAIL("CStandaloneProfile::DynamicSetting", "Dynamic profile not trusted");
    return false;
  }
  CString text;
  if (!m_dynamicDoc.GetValue(path, text) || text.IsEmpty()) {
    Q9LOG_DETAIL("CStandaloneProfile::DynamicSetting", "Attribute not found in dynamic profile");
    return false;
  }
  return text.CompareNoCase("YES") == 0;
}

bool CStandaloneProfile::IsPasswordProxyEnabled() { return DynamicSetting("PROFILE\\SESSION\\REUSEWINLOGONCREDS"); }

bool CStandaloneProfile::IsWinlogonSessionReuseEnabled() {
  return DynamicSetting("PROFILE\\SESSION\\REUSEWINLOGONSESSION");
}
