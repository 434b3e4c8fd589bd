// The package installer's extraction, .inf reading and setup hooks.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "cabinet/fdi.h"
#include "m_strings.h"
#include "win/types.h"

// One section of an .inf: its (key, value) lines in file order.
using InfPairList = std::vector<std::pair<CString, CString>>;

class UCABInstaller {
 public:
  UCABInstaller() = default;
  virtual ~UCABInstaller() = default;
  UCABInstaller(const UCABInstaller&) = delete;
  UCABInstaller& operator=(const UCABInstaller&) = delete;

  // Cabinet extraction into the cabinet's own folder.
  int ExtractCAB(const CString& a_csCabPath);

  // .inf reading.
  static int GetInfSection(InfPairList* a_pList, const char* a_pszSection, const char* a_pszInfPath,
                           const char* a_pszPlatform, const char* a_pszLanguage);
  static int GetSectionNames(std::vector<CString>* a_pList, const char* a_pszInfPath);
  // The name of the best platform and language variant of a section that the
  // file has (the plain name when it has none or its names cannot be read).
  static CString ChooseSectionVariant(const char* a_pszSection, const char* a_pszInfPath, const char* a_pszPlatform,
                                      const char* a_pszLanguage);

  // Setup hooks and actions.
  int ProcessHook(InfPairList* a_pPairs, const char* a_pszExtractDir, const char* a_pszObjectDir,
                  const char* a_pszInfPath, const char* a_pszRequiredVersion);
  int PerformAction(const char* a_pszCurrentDir, const char* a_pszObjectDir, const char* a_pszInfPath);
  static UINT SilentQueueCallback(void* a_pContext, UINT a_nNotification, UINT_PTR a_nParam1, UINT_PTR a_nParam2);

  // FDI callbacks.
  static void* alloc_function(ULONG cb);
  static void free_function(void* pv);
  static q9cab::INT_PTR open_function(char* pszFile, int oflag, int pmode);
  static UINT read_function(q9cab::INT_PTR hf, void* pv, UINT cb);
  static UINT write_function(q9cab::INT_PTR hf, void* pv, UINT cb);
  static int close_function(q9cab::INT_PTR hf);
  static long seek_function(q9cab::INT_PTR hf, long dist, int seektype);
  static q9cab::INT_PTR notification_function(q9cab::FDINOTIFICATIONTYPE fdint, q9cab::FDINOTIFICATION* pfdin);

  // The scope a package's .inf asks for in "Deployment"/"InstallScope": 2 per
  // user, 1 per machine (always 1 unless per-user installation is supported).
  int GetInstallScope(const char* a_pszInfPath);
  // Per-user installation is supported: off unless a caller turns it on.
  bool m_bPerUserSupported = false;

  // State the installation keeps (set by the installation, read by the steps).
  void Stop() { m_bStop = true; }
  bool IsStopped() const { return m_bStop; }
  void SetSourceURL(const CString& a_csURL) { m_csSourceURL = a_csURL; }
  void SetTempFolder(const CString& a_csFolder) { m_csTempFolder = a_csFolder; }
  const CString& GetExtractFolder() const { return m_csExtractFolder; }
  int GetRunResult() const { return m_nRunResult; }
  const CString& GetPendingAction() const { return m_csAction; }
  const CString& GetPendingInfFile() const { return m_csInfFile; }

 protected:
  CString m_csExtractFolder;    // the cabinet's folder, with its trailing separator
  std::atomic<bool> m_bStop{false};
  int m_nExtractError = 0;      // a refusal from the callbacks that ends the extraction
  CString m_csAction;           // "Run=..." or "InfSection=..."
  CString m_csInfFile;
  CString m_csSourceURL;
  CString m_csTempFolder;
  int m_nRunResult = 0;
};

// -1, 0 or 1 as the source's last-write time is earlier, equal or later than
// the target's; -2 when either cannot be read.
int CompareFileTimes(const char* a_pszSource, const char* a_pszTarget);

// Version texts are parsed with ParseVersionString (zrSmartUpdateEx.h).

// The Windows command-line rules: program and arguments split at blanks,
// double quotes group, backslashes escape only before a quote.
std::vector<std::string> SplitCommandLine(const char* a_pszCommandLine);
