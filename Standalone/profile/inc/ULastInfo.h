// One gateway of the client's server list, and the list (most recent first).
#pragma once

#include <list>

#include "m_strings.h"

class ULastInfo {
 public:
  ULastInfo() = default;
  ULastInfo(const ULastInfo&) = default;
  ULastInfo& operator=(const ULastInfo&) = default;
  ~ULastInfo();

  // The address and the address in use; the latter is the address when null.
  void SetServer(const char* address, const char* addressInUse = nullptr);

  CString m_strServer;         // ADDRESS: as the user typed or chose it
  CString m_strServerInUse;    // what the client shows and logs; not stored
  CString m_strAlias;          // ALIAS
  CString m_strUser;           // USER
  CString m_strPassword;       // PASSWORD: kept protected for the process (UCryptedString)
  CString m_strOptionalField;  // OPTIONAL_FIELD
  CString m_strOrigin;         // ORIGIN
  int m_iSslCertAutoLogin = 0;     // SSL_CERT_AUTOLOGIN
  int m_iSslCertLoginToWebtop = 0; // SSL_CERT_LOGIN_TO_WEBTOP
  int m_iReserved = 0;             // not stored (the credential cache keeps its time here)
  int m_iSavePasswords = 0;        // SAVEPASSWORDS
};

class ULastInfoList : public std::list<ULastInfo> {
 public:
  // The first entry whose address or alias is the text (letter case
  // respected); null for a null or empty text.
  ULastInfo* FindServer(const char* text);
  // Takes the entry (found by FindServer) out of the list.
  void Remove(const ULastInfo* entry);
};
