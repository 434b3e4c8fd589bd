/*
 * Parses the command line into the class library's record and a table of keys and values.
 * ParseCommandLine uses the key still waiting for a value to decide whether an argument is a flag,
 * then calls ParseParam, whose extended version fills the table before calling the base one. A
 * password takes a shorter path: it skips the base version, and its argument is wiped afterwards.
 */
#include "cmdline.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "m_crypted.h"
#include "m_secret_line.h"

void CCommandLineInfo::ParseParam(const char* param, bool isFlag, bool isLast) {
  if (!param) return;
  if (isFlag) {
    CString flag(param);
    if (flag.CompareNoCase("Embedding") == 0) m_bRunEmbedded = true;
    else if (flag.CompareNoCase("Automation") == 0) m_bRunAutomated = true;
    else if (flag.CompareNoCase("Register") == 0 || flag.CompareNoCase("Regserver") == 0) m_nShellCommand = AppRegister;
    else if (flag.CompareNoCase("Unregister") == 0 || flag.CompareNoCase("Unregserver") == 0)
      m_nShellCommand = AppUnregister;
  } else if (m_strFileName.IsEmpty()) {
    m_strFileName = param;
  }
  // Only a command still at FileNew becomes FileOpen, so a register or unregister request survives
  // a file name.
  if (isLast && m_nShellCommand == FileNew && !m_strFileName.IsEmpty()) m_nShellCommand = FileOpen;
}

bool CCommandLineInfoEx::TakesValue(const char* key) {
  static const char* const kValueKeys[] = {"s", "resume_session", "h", "c", "u", "p", "m",
                                           "n", "f", "v", "URL", "ID", "ORIGINALURI"};
  if (!key) return false;
  for (const char* k : kValueKeys)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

void CCommandLineInfoEx::ParseParam(const char* param, bool isFlag, bool isLast) {
  m_bTookSecret = false;
  if (!param) return;
  if (isFlag) {
    // Stays TRUE unless a value follows and replaces it.
    m_keys[CString(param)] = "TRUE";
    m_pendingKey = param;
  } else if (!m_pendingKey.IsEmpty()) {
    if (m_pendingKey == "p") {
      // Protected at once; only the protected form is kept. The class
      // library's record never sees it (it would take it for a file name).
      // "-" means the password comes on standard input (from the control
      // program), so that it never stands in an argument vector.
      CString secret(param);
      if (std::strcmp(param, "-") == 0) {
        std::string line = ReadSecretLine();
        secret = line.c_str();
        if (!line.empty()) WipeBuffer(line.data(), line.size());
      }
      UCryptedString::EncryptString(secret);
      m_keys[m_pendingKey] = secret;
      m_bTookSecret = true;
      m_pendingKey.Empty();
      return;
    }
    m_keys[m_pendingKey] = param;
    // The table holds just the latest value of a repeated key, while these lists keep them all in
    // order: -n a -n b leaves b in m_keys, and a and b in m_favNames.
    if (m_pendingKey == "n") m_favNames.emplace_back(param);
    else if (m_pendingKey == "f") m_favIds.emplace_back(param);
    else if (m_pendingKey == "URL") m_packageUrls.emplace_back(param);
    else if (m_pendingKey == "ID") m_packageIds.emplace_back(param);
    else if (m_pendingKey == "ORIGINALURI") m_returnServers.emplace_back(param);
    m_pendingKey.Empty();
  }
  CCommandLineInfo::ParseParam(param, isFlag, isLast);
}

void CCommandLineInfoEx::ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (!arg) continue;
    bool last = i == argc - 1;
    // After a key that takes a value, a leading slash or dash belongs to the value: in -u -x the
    // second argument is stored as -x.
    bool flag = (arg[0] == '/' || arg[0] == '-') && !TakesValue(m_pendingKey);
    ParseParam(flag ? arg + 1 : arg, flag, last);
    // Must come after ParseParam, which reads the password from this same memory.
    if (m_bTookSecret) WipeBuffer(arg, std::strlen(arg));
  }
}

bool CCommandLineInfoEx::HasKey(const char* key) const { return key && m_keys.count(CString(key)) != 0; }

// Leaves value untouched when it returns false.
bool CCommandLineInfoEx::Lookup(const char* key, CString& value) const {
  if (!key) return false;
  auto it = m_keys.find(CString(key));
  if (it == m_keys.end()) return false;
  value = it->second;
  return true;
}
