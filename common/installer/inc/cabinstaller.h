// The package installer: installation of a downloaded package, extraction,
// .inf reading, file sections, registration records and setup hooks.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "cabinet/fdi.h"
#include "m_strings.h"
#include "registry/registry.h"
#include "win/types.h"

// One section of an .inf: its (key, value) lines in file order.
using InfPairList = std::vector<std::pair<CString, CString>>;

class UCABInstaller {
 public:
  // Interactive, per-user installation not supported, the system's platform
  // and language words read.
  UCABInstaller();
  // Ends a queue context that is still open.
  virtual ~UCABInstaller();
  UCABInstaller(const UCABInstaller&) = delete;
  UCABInstaller& operator=(const UCABInstaller&) = delete;

  // Installs the package for the machine (permission bit 1) or the user (bit 2):
  // 0, 3010 (restart needed) or the code of the failed step.
  int Install(const CString& a_csCabPath, int a_nScopePermission, HWND a_hWnd);
  // The address the package came from.
  void SetCABFile(const CString& a_csSourceURL) { m_csSourceURL = a_csSourceURL; }

  // File sections: checking mode (1) finds and deletes the installed copies to
  // replace; installing mode (0) copies, registers and records.
  int ProcessSection(InfPairList* a_pPairs, InfPairList* a_pSection, const char* a_pszPath, const char* a_pszSection,
                     const char* a_pszInfPath, int a_nScope, int a_nCheckMode);
  // The copy step of a section: replaces the installed file, asking the user
  // what to do after a failed copy when the installation is interactive.
  int CopySectionFile(const CString& a_csSection, const CString& a_csSource, const CString& a_csTarget);

  // Registration of a control's module and its distribution-unit records.
  int RegisterActiveX(const char* a_pszModule);
  int RegisterActiveXUser(const char* a_pszModule, bool a_bRedirect, bool a_bUserEntryPoints);
  static int CallDllEntryPoint(const char* a_pszModule, const char* a_pszEntryPoint);
  static CString SGetUserRegister();
  static bool FileExists(const char* a_pszPath);
  int RegisterDistributionUnit(int a_nScope, InfPairList* a_pPairs, const char* a_pszInfPath, const char* a_pszDestDir,
                               const char* a_pszClsid, const char* a_pszCodebase, const char* a_pszVersion);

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
  static UINT QueueCallback(void* a_pContext, UINT a_nNotification, UINT_PTR a_nParam1, UINT_PTR a_nParam2);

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

  // State the installation keeps (set by the installation, read by the steps).
  void Stop() { m_bStop = true; }
  bool IsStopped() const { return m_bStop; }
  void SetSourceURL(const CString& a_csURL) { m_csSourceURL = a_csURL; }
  void SetTempFolder(const CString& a_csFolder) { m_csTempFolder = a_csFolder; }
  const CString& GetExtractFolder() const { return m_csExtractFolder; }
  int GetRunResult() const { return m_nRunResult; }
  const CString& GetPendingAction() const { return m_csAction; }
  const CString& GetPendingInfFile() const { return m_csInfFile; }
  const CString& GetTargetFolder() const { return m_csTargetFolder; }
  const CString& GetPlatformWord() const { return m_csPlatform; }
  const CString& GetLanguageWord() const { return m_csLanguage; }

  // Settings the owner writes directly.
  bool m_bInteractive = true;       // progress and message boxes may be shown
  bool m_bPerUserSupported = false; // a package that declares per-user scope may go to the user

 protected:
  CString m_csExtractFolder;    // the cabinet's folder, with its trailing separator
  std::atomic<bool> m_bStop{false};
  int m_nExtractError = 0;      // a refusal from the callbacks that ends the extraction
  CString m_csAction;           // "Run=..." or "InfSection=..."
  CString m_csInfFile;
  CString m_csSourceURL;
  CString m_csTempFolder;
  int m_nRunResult = 0;
  HWND m_hWnd = nullptr;         // owner of the installer's message boxes
  CString m_csTargetFolder;      // default destination of the package's files
  void* m_pQueueContext = nullptr;  // while an .inf section is being installed
  CString m_csPlatform;          // short system name, selects .inf section variants
  CString m_csLanguage;          // "0x%x" of the user-interface language
};

// The prompt of a failed copy: answers IDABORT, IDRETRY or IDIGNORE as the
// user chose, 0 when it could not be shown. A program with a user interface
// installs it; without one a copy failure is never prompted.
namespace q9inst {
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
}  // namespace q9inst
using InstallerMessageBoxFn = int (*)(HWND a_hWnd, const char* a_pszText, const char* a_pszCaption, UINT a_nType);
void SetInstallerMessageBox(InstallerMessageBoxFn a_pfn);

// -1, 0 or 1 as the source's last-write time is earlier, equal or later than
// the target's; -2 when either cannot be read.
int CompareFileTimes(const char* a_pszSource, const char* a_pszTarget);

// Copies the source over the target through a temporary file beside it that
// is renamed into place, so the target is always the old or the new file
// whole. 0 or the system error; a failed copy leaves the target as it was.
DWORD ReplaceFileCopy(const char* a_pszSource, const char* a_pszTarget);

// Version texts are parsed with ParseVersionString (zrSmartUpdateEx.h).

// SplitCommandLine (the Windows command-line rules) is the foundation's, m_strings.h.
