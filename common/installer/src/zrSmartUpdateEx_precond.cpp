// Install preconditions: the request's private temporary folder, the test for
// machine-wide install rights, and the pre-approved controls list.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "installer_service.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_uac_helpers.h"
#include "sysinfo.h"
#include "zrSmartUpdateEx.h"

namespace {

// The log of a worker that may outlive its caller: passes each line on to the
// caller's log until the caller leaves, then drops them.
class RelayLog : public IUErrorLog {
 public:
  explicit RelayLog(IUErrorLog* target) : target_(target) {}
  // After this returns no line reaches the caller's log any more.
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    target_ = nullptr;
  }
  int GetLogLevel() override {
    std::lock_guard<std::mutex> hold(lock_);
    return target_ ? target_->GetLogLevel() : 0;
  }
  int Write(const char* line) override {
    std::lock_guard<std::mutex> hold(lock_);
    return target_ ? target_->Write(line) : 0;
  }
  int Open(const char*, const char*) override { return 0; }
  int Close() override { return 0; }
  int WriteDataWithTitle(const char*, const void*, int) override { return 0; }
  int WriteData(const void*, int) override { return 0; }
  CString GetLogFileName() override { return CString(); }

 private:
  std::mutex lock_;
  IUErrorLog* target_;
};

// Draws n random bytes from the system's generator; 0 or a negative status.
int RandomBytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastError(Win32FromErrno(errno));
      return -static_cast<int>(GetLastError() ? GetLastError() : 1);
    }
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// Read and write access to a registry key for the current user. A key that
// does not exist yet is judged by the nearest key above it, where it would be made.
bool RegistryWritable(HKEY root, CString path) {
  for (;;) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExA(root, path, 0, KEY_READ | KEY_WRITE, &key);
    if (rc == ERROR_SUCCESS) {
      RegCloseKey(key);
      return true;
    }
    if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return false;
    if (path.IsEmpty()) return false;
    int back = path.ReverseFind('\\');
    path = back >= 0 ? path.Left(back) : CString();
  }
}

}  // namespace

int USmartUpdateEx::CreateUniqueTempFolder(const CString& a_csBase, CString& a_csPath, const CString& a_csSuffix) {
  const char* kWhere = "USmartUpdateEx::CreateUniqueTempFolder";
  // The folder is the user's own (mode 0700) whatever the integrity level:
  // nobody else may read the package or plant files beside it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    unsigned char bytes[8];
    if (int status = RandomBytes(bytes, sizeof bytes); status < 0) {
      Q9LOG_ERRORF(kWhere, "Unable to Get Random number for generating the unique folder name (error: %1)",
                   SGetLastErrorText());
      return status;
    }
    a_csPath = SAddBackslash(a_csBase) +
               SFormat("Q9_TMP_%d%d%d%d%d%d%d%d", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                       bytes[6], bytes[7]) +
               a_csSuffix;
    if (::mkdir(q9inst::NativePath(a_csPath).GetString(), 0700) == 0) return 0;
    int err = errno;
    if (err == EEXIST && attempt < 3) {
      a_csPath.Empty();
      continue;
    }
    SetLastError(Win32FromErrno(err));
    Q9_THROW(-1, kWhere, "Failed to create temporary folder", a_csPath);
  }
  return -1;  // not reached: the third attempt returns or throws
}

bool USmartUpdateEx::CheckInstallActiveXRigths() {
  const char* kWhere = "USmartUpdateEx::CheckInstallActiveXRigths";
  try {
    CString dpf = SGetDownloadedProgramFilesFolder();
    if (::access(q9inst::NativePath(dpf).GetString(), R_OK | W_OK | X_OK) != 0) {
      Q9LOG_DETAIL(kWhere, "Access to denied", dpf);
      return false;
    }
    Q9LOG_DETAIL(kWhere, "Have write access to DPF folder, double check for inside VWK");
    try {
      CString probe = SGetTempFileName(dpf, "inst");
      ::unlink(q9inst::NativePath(probe).GetString());
    } catch (const UException&) {
      Q9LOG_WARN(kWhere, "Check access rights to DPF folder failed", static_cast<unsigned>(GetLastError()));
      return false;
    }
    Q9LOG_DETAIL(kWhere, "Have write access to DPF by trying to create temp file under DPF");
    // The machine's class registrations are what a machine-wide install writes.
    static const struct {
      const char* name;
      const char* path;
    } kKeys[] = {{"MACHINE\\SOFTWARE\\Microsoft", "SOFTWARE\\Microsoft"},
                 {"MACHINE\\SOFTWARE", "SOFTWARE"},
                 {"CLASSES_ROOT\\CLSID", "SOFTWARE\\Classes\\CLSID"}};
    for (const auto& k : kKeys) {
      if (!RegistryWritable(HKEY_LOCAL_MACHINE, k.path)) {
        Q9LOG_DETAIL(kWhere, "Access denied", k.name);
        return false;
      }
    }
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::CheckInstallActiveXRigths - EXCEPTION");
  }
  return false;
}

DWORD USmartUpdateEx::s_nExternalServiceWaitMs = 60000;

bool USmartUpdateEx::IfPerMachineInstallationAllowed() {
  const char* kWhere = "USmartUpdateEx::IfPerMachineInstallationAllowed";
  const char* kNoRights = "Not enough access rights to perform or request per-system software installation.";
  if (CheckForExternalService()) {
    Q9LOG_DETAIL(kWhere, "This user can request per-system software installation (installer service is running).");
    return true;
  }
  if (IsVistaOrLater()) {
    DWORD level = GetCurrentProcessIntegrityLevel();
    if (level == SECURITY_MANDATORY_HIGH_RID || level == SECURITY_MANDATORY_SYSTEM_RID) {
      Q9LOG_DETAIL(kWhere, "This process can perform per-system software installation (UAC integrity level >= high).");
      return true;
    }
    if (IsStandardUser()) {
      Q9LOG_DETAIL(kWhere, kNoRights);
      return false;
    }
    Q9LOG_DETAIL(kWhere, "This user can request per-system software installation (split token).");
    return true;
  }
  if (CheckInstallActiveXRigths()) {
    Q9LOG_DETAIL(kWhere, "This Windows XP user can perform per-system software installation.");
    return true;
  }
  Q9LOG_DETAIL(kWhere, kNoRights);
  return false;
}

bool USmartUpdateEx::CheckForExternalService() {
  const char* kWhere = "USmartUpdateEx::CheckForExternalService";
  // The question runs on a thread of its own so that a service that takes the
  // request and never answers cannot hold the update. After the bound the
  // thread is asked to stop (its waits end at once) and left to end by itself,
  // never killed; the answer is then "no service". As it may outlive this
  // call, it touches only what it shares with it here: the answer and its log,
  // which passes lines on to this caller's log only while the caller waits.
  struct Answer {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    ULONGLONG version = 0;
    std::atomic<int> stop{0};
    RelayLog log{q9log::Current()};
  };
  auto answer = std::make_shared<Answer>();
  const DWORD waitMs = s_nExternalServiceWaitMs;
  try {
    std::thread([answer, waitMs] {
      q9log::ThreadLog ownLog(&answer->log);
      SetInstallerCallStopFlag(&answer->stop);
      ULONGLONG version = srvGetServiceVersion(waitMs, kInstallerService);
      SetInstallerCallStopFlag(nullptr);
      std::lock_guard<std::mutex> hold(answer->lock);
      answer->version = version;
      answer->answered = true;
      answer->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    Q9LOG_ERROR(kWhere, "could not create thread");
    return false;
  }
  std::unique_lock<std::mutex> hold(answer->lock);
  if (!answer->done.wait_for(hold, std::chrono::milliseconds(waitMs), [&] { return answer->answered; })) {
    answer->log.Leave();
    answer->stop = 1;
    Q9LOG_WARN(kWhere, "installer service did not answer in time (ms)", static_cast<unsigned>(waitMs));
    return false;
  }
  ULONGLONG version = answer->version;
  Q9LOG_DETAIL(kWhere, "service version", static_cast<unsigned>(version >> 32),
               static_cast<unsigned>(version & 0xFFFFFFFFu));
  return version != 0;
}

int USmartUpdateEx::AddToPreApprovedList(int a_nScope, const char* a_pszClsid) {
  const char* kWhere = "USmartUpdateEx::AddToPreApprovedList";
  if (!a_pszClsid || !*a_pszClsid) {
    Q9LOG_WARN(kWhere, "Invalid argument: clsid");
    return 160;  // ERROR_BAD_ARGUMENTS
  }
  try {
    CString key = CString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\") + a_pszClsid;
    AddRegistryKeyA(a_nScope == 2 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key);
    return 0;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::AddToPreApprovedList - EXCEPTION");
  }
  return 29;  // ERROR_WRITE_FAULT
}

int UCABInstaller::GetInstallScope(const char* a_pszInfPath) {
  if (!m_bPerUserSupported) return 1;
  InfPairList pairs;
  if (GetInfSection(&pairs, "Deployment", a_pszInfPath, m_csPlatform, m_csLanguage) != 0) return 1;
  CString scope;
  for (const auto& [key, value] : pairs) {
    if (key.CompareNoCase("InstallScope") == 0) {
      scope = value;
      break;
    }
  }
  scope.MakeLower();
  return scope.Find("user") >= 0 ? 2 : 1;
}
