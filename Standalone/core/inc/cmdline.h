// The client program's command line: pairs of a key written with a leading
// "/" or "-" and an optional value in the next parameter.
//
// Values such as paths begin with "/" here, so after a key that takes a value
// (kValueKeys) the next parameter is always that value, whatever it begins
// with. The value of "p" (a password) is protected the moment it is read: the
// key map holds only its protected form, and the parameter's own bytes are
// overwritten, so the clear text stays neither in the parser nor in the
// process's argument block. A "p" value of "-" reads the password from the
// first line of standard input instead (the control program passes it so).
#pragma once

#include <map>
#include <vector>

#include "m_strings.h"

// One favourite named by the control program.
class CFavCmdItem {
 public:
  CFavCmdItem() = default;
  CFavCmdItem(const CString& name, const CString& type, int id) : m_csName(name), m_csType(type), m_nId(id) {}
  virtual ~CFavCmdItem() = default;
  CString m_csName;  // left of the first ":" of an "n" value
  CString m_csType;  // right of it: "vpn", "zadezorir" or "terminal"
  int m_nId = 0;     // from "f"; 0 for a favourite given by name
};

// One package of the updater mode: the "URL" and "ID" of the same position.
class CUpdateCmdItem {
 public:
  CUpdateCmdItem() = default;
  CUpdateCmdItem(const CString& address, const CString& identifier) : m_csAddress(address), m_csId(identifier) {}
  virtual ~CUpdateCmdItem() = default;
  CString m_csAddress;
  CString m_csId;
};

// The fields of the class library's command-line record that the client
// keeps: what the shell asked for and the switches of the object-server start.
class CCommandLineInfo {
 public:
  enum { FileNew, FileOpen, FilePrint, FilePrintTo, FileDDE, AppRegister, AppUnregister, FileNothing = -1 };
  virtual ~CCommandLineInfo() = default;
  // A flag: "Embedding", "Automation", "Register"/"Regserver", "Unregister"/
  // "Unregserver" (without regard to case). A plain parameter: the file name.
  virtual void ParseParam(const char* param, bool isFlag, bool isLast);

  int m_nShellCommand = FileNew;
  CString m_strFileName;
  CString m_strPrinterName;
  CString m_strDriverName;
  CString m_strPortName;
  bool m_bRunEmbedded = false;
  bool m_bRunAutomated = false;
};

class CCommandLineInfoEx : public CCommandLineInfo {
 public:
  // Keys whose next parameter is always their value.
  static bool TakesValue(const char* key);

  void ParseParam(const char* param, bool isFlag, bool isLast) override;
  // Splits the program's arguments (argv[1] on) and hands each to
  // ParseParam. The bytes of a password parameter are overwritten with zeros
  // once it is protected.
  void ParseCommandLine(int argc, char** argv);

  bool HasKey(const char* key) const;
  // The key's last value ("TRUE" for a key given without one); the out text
  // is left as it is when the key is missing.
  bool Lookup(const char* key, CString& value) const;
  // Whether any key was given at all.
  bool HasKeys() const { return !m_keys.empty(); }

  std::vector<CString> m_favIds;         // every "f" value, in order
  std::vector<CString> m_favNames;       // every "n" value
  std::vector<CString> m_packageUrls;    // every "URL" value
  std::vector<CString> m_packageIds;     // every "ID" value
  std::vector<CString> m_returnServers;  // every "ORIGINALURI" value

 private:
  std::map<CString, CString> m_keys;
  CString m_pendingKey;
  // Set by ParseParam when it took (and protected) a password.
  bool m_bTookSecret = false;
};
