// Remembered credentials: saved in the server entries (disk policy) or cached
// in memory for a lifetime (memory policy).
#include "StandaloneProfile.h"

#include "m_log.h"

// Decides which user name and password go with a gateway and where a password the user gives is
// kept. Two switches steer it: m_bSavePasswordsAllowed turns remembering on, and
// m_bPasswordsOnDisk then chooses between the server's entry in m_serverList and the single
// m_credentialCache. LoadSettings sets both, so it has to run first. GetCredentials reads from the
// chosen place and clears what the policy does not permit; SetCredentials fills the same place and
// hands the entry on to the profile through SaveSettings.
bool CStandaloneProfile::IsSavePasswordChecked(const char* server) {
  ULastInfo* entry = m_serverList.FindServer(server);
  if (!entry) {
    Q9LOG_WARN("CStandaloneProfile::IsSavePasswordChecked", "Cannot find specified session");
    return false;
  }
  return m_bSavePasswordsAllowed && entry->m_iSavePasswords && entry->m_iSslCertAutoLogin == 0;
}

// Stricter than the checked state: credentials from the control program and the memory policy both
// switch the choice off.
bool CStandaloneProfile::IsSavePasswordEnabled(const char* server) {
  if (Host().HasControlProgramOptions()) return false;
  ULastInfo* entry = m_serverList.FindServer(server);
  if (!entry) {
    Q9LOG_WARN("CStandaloneProfile::IsSavePasswordEnabled", "Cannot find specified session");
    return false;
  }
  return m_bSavePasswordsAllowed && m_bPasswordsOnDisk && entry->m_iSslCertAutoLogin == 0;
}

bool CStandaloneProfile::AreCachedCredentialsValid() {
  if (!m_bSavePasswordsAllowed || m_credentialCache.m_strPassword.IsEmpty()) return false;
  if (m_dwCredentialLifetime == 0) return true;
  if (m_credentialCache.m_iReserved == 0) return false;
  // Unsigned arithmetic: a tick counter that wrapped meanwhile still counts.
  DWORD elapsed = Host().GetTickCount() - static_cast<DWORD>(m_credentialCache.m_iReserved);
  // Whole minutes are compared: a lifetime of 5 still holds at 299999 ms (299999 / 60000 = 4) and
  // ends at 300000 ms.
  return elapsed / 60000 < m_dwCredentialLifetime;
}

bool CStandaloneProfile::GetCredentials(const char* server, bool force, CString& user, CString& password,
                                        CString& optionalField, int& sslCertAutoLogin, bool& autoLogonPossible) {
  user.Empty();
  password.Empty();
  optionalField.Empty();
  sslCertAutoLogin = 0;
  autoLogonPossible = false;
  ULastInfo* found = m_serverList.FindServer(server);
  if (!found) {
    Q9LOG_WARN("CStandaloneProfile::GetCredentials", "Cannot find specified session");
    return false;
  }
  const ULastInfo entry = *found;  // the entry itself may be changed below
  const bool controlProgram = Host().HasControlProgramOptions();
  if (controlProgram) {
    user = Host().GetControlProgramUser();
    password = Host().GetControlProgramPassword();
  }
  // The control program comes first, and the remembered values fill just the half it left empty.
  if (user.IsEmpty()) user = entry.m_strUser;
  if (password.IsEmpty()) {
    if (!m_bSavePasswordsAllowed) {
      ClearCachedCredentials();
      ClearOnDiskCredentials(server);
    } else if (m_bPasswordsOnDisk) {
      password = entry.m_strPassword;
      optionalField = entry.m_strOptionalField;
    } else {
      ClearOnDiskCredentials(server);
      // The cached name has to be taken before ClearCachedCredentials below, which empties the
      // whole cache, name included. An expired password thus still leaves the user name filled in.
      if (user.IsEmpty()) user = m_credentialCache.m_strUser;
      if (AreCachedCredentialsValid()) {
        Q9LOG_DETAIL("CStandaloneProfile::GetCredentials", "Cached Credentials Used.");
        password = m_credentialCache.m_strPassword;
        optionalField = m_credentialCache.m_strOptionalField;
      } else {
        if (!m_credentialCache.m_strPassword.IsEmpty())
          Q9LOG_DETAIL("CStandaloneProfile::GetCredentials", "Cached Credentials Expired.");
        ClearCachedCredentials();
      }
    }
  }
  sslCertAutoLogin = entry.m_iSslCertAutoLogin;
  autoLogonPossible = entry.m_iSslCertLoginToWebtop != 0 ||
                      ((controlProgram || Host().IsAutoLaunch() || force) && !user.IsEmpty() && !password.IsEmpty());
  return true;
}

bool CStandaloneProfile::SetCredentials(const char* server, bool save, const char* user, const CString& password,
                                        const CString& optionalField) {
  ULastInfo* entry = m_serverList.FindServer(server);
  if (!entry) {
    Q9LOG_WARN("CStandaloneProfile::SetCredentials", "Cannot find specified session");
    return false;
  }
  entry->m_strUser = user;
  m_credentialCache.m_strUser = user;
  entry->m_iSavePasswords = save ? 1 : 0;
  if (m_bSavePasswordsAllowed && m_bPasswordsOnDisk) {
    entry->m_strPassword = save ? password : CString();
    entry->m_strOptionalField = save ? optionalField : CString();
  } else if (m_bSavePasswordsAllowed) {
    m_credentialCache.m_strPassword = password;
    m_credentialCache.m_strOptionalField = optionalField;
    // The lifetime counts from the first caching; 0 stands for "not cached".
    if (m_credentialCache.m_iReserved == 0) {
      DWORD now = Host().GetTickCount();
      // A tick count of 0 is stored as 1, one millisecond off, so that it does not read as an
      // empty cache. Counts of 2^31 and more become negative here and get their value back from
      // the cast in AreCachedCredentialsValid.
      m_credentialCache.m_iReserved = static_cast<int>(now ? now : 1);
      Q9LOG_DETAIL("CStandaloneProfile::SetCredentials", "Credentials Cached");
    }
  } else {
    entry->m_strPassword.Empty();
    entry->m_strOptionalField.Empty();
    m_credentialCache.m_strPassword.Empty();
    m_credentialCache.m_strOptionalField.Empty();
    m_credentialCache.m_iReserved = 0;
  }
  // The per-user document takes the change in both modes; the file itself is written at once in
  // locked mode, otherwise by a later save.
  SaveSettings(m_bLockedMode);
  return true;
}

bool CStandaloneProfile::ClearOnDiskCredentials(const char* server) {
  if (!server) return false;
  ULastInfo* entry = m_serverList.FindServer(server);
  if (!entry) {
    Q9LOG_WARN("CStandaloneProfile::ClearOnDiskCredentials", "Can't find specified session", server);
    return false;
  }
  entry->m_iSavePasswords = 0;
  entry->m_strPassword.Empty();
  entry->m_strOptionalField.Empty();
  // Updates the document and leaves the file as it is.
  SaveSettings(false);
  return true;
}

bool CStandaloneProfile::ClearCachedCredentials() {
  if (!m_credentialCache.m_strPassword.IsEmpty())
    Q9LOG_DETAIL("CStandaloneProfile::ClearCachedCredentials", "Credentials Cache Cleared");
  // A fresh entry also sets m_iReserved to 0, so the next caching starts a new lifetime.
  m_credentialCache = ULastInfo();
  return true;
}
