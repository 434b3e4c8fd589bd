/*
 * Updates one component and starts the program that belongs to it, as two separate steps.
 * PerformUpdate builds a one-line sequence, runs it through a local UpdateMgr and turns the
 * outcome into true, false or an exception. StartNewInstance looks up the installed path for
 * itself, takes the program's name from the component table and passes the relaunch text through a
 * pipe filled before the child exists.
 */
#include "Updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "ComponentsData.h"
#include "UpdateMgr.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_sync.h"
#include "process/process.h"

namespace {

constexpr const char* kInstallerControlIds[] = {Q9_INSTALLER_CONTROL_CLSID, "{986e86cb-0ab8-4B67-A26B-7F62B1852F27}"};
constexpr int kStartWaitMs = 2000;
// The relaunch text is at most a launch text (10,240 UTF-16 units, each at
// most 4 bytes of UTF-8) and some: the pipe holds it whole without a reader.
constexpr int kPipeBytes = 64 * 1024;

void Always(const CString& text) {
  if (IUErrorLog* log = ::q9log::Current()) log->Write(SFormat("0,,,, %s\n", text.GetString()));
}

// Closes the descriptor on every way out, exceptions included. Code that closes it by hand must
// set it to -1, or the destructor would close a number that may be in use again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool IsInstallerControlId(const CString& id) {
  for (const char* clsid : kInstallerControlIds) {
    // Drops the two braces, so "{X}" is also matched as "CLSID:X".
    CString bare = CString(clsid).Mid(1, static_cast<int>(std::strlen(clsid)) - 2);
    if (id.CompareNoCase(clsid) == 0 || id.CompareNoCase("CLSID:" + bare) == 0) return true;
  }
  return false;
}

bool PerformUpdate(const CString& id, const CString& packageAddress, const CString& version) {
  static const char* kFunction = "PerformUpdate";
  const char* known = FindComponentNameByClsid(id);
  CString name = known ? CString(known) : id;

  CString installed;
  USmartUpdateEx::ReadInstalledPath(installed, id, CString());
  if (installed.IsEmpty()) {
    if (!IsInstallerControlId(id)) {
      Always(SFormat("Skip component (not installed) CLSID:\"%s\", CodeBase:\"%s\"", id.GetString(),
                     packageAddress.GetString()));
      return false;
    }
    Always(SFormat("Component installer is not registered CLSID:\"%s\"", id.GetString()));
  }

  UpdateMgr manager(name, IDI_HOST_UPDATE, kHostUpdateShowDelayMs);
  // Package "p.cab", version "1.2" and id "x" give "/URL:p.cab#1.2 /ID:x", which SplitLine takes
  // apart again.
  manager.m_csSequence = "/URL:" + packageAddress + "#" + version + " /ID:" + id;
  if (!manager.InitUI()) {
    Always("User cancelled autoupdate...");
    return false;
  }
  int needed = manager.GetUpdateNeeded();
  Q9LOG_DETAILF(kFunction, "Update of %1, result:%2", id, needed);
  // The run's result counts only when an update was needed; otherwise an error is not thrown and
  // the caller gets false.
  if (needed == 1 && manager.GetLastResult() != 0)
    Q9_THROW(manager.GetLastResult(), kFunction, "Failed to install component:" + id);
  return needed == 1;
}

void StartNewInstance(const CString& clsid, const CString& relaunchText) {
  static const char* kFunction = "StartNewInstance";
  CString installed;
  USmartUpdateEx::ReadInstalledPath(installed, clsid, CString());
  if (installed.IsEmpty()) Q9_THROW(-1, kFunction, "Failed to find installation path for " + clsid);
  CString folder, file;
  SplitPath(installed, folder, file);
  // The program's name replaces the module's file name in the same folder. A class without a row
  // in the component table throws here, before anything is started.
  CString program = SAddBackslash(folder) + GetStandaloneComponentByGUID(clsid).program;

  // The whole text is in the pipe, and its write end closed, before the
  // program reads: it sees the end of its input after the text.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Q9_THROW(-1, kFunction, "Failed to run updated binary", SGetErrorText(Win32FromErrno(errno)));
  Fd readEnd{fds[0]}, writeEnd{fds[1]};
  if (::fcntl(writeEnd.fd, F_GETPIPE_SZ) < relaunchText.GetLength()) ::fcntl(writeEnd.fd, F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK);
  // Nothing reads yet, so a blocking write of a text larger than the pipe would never return.
  // Non-blocking, it comes back short or fails, and both throw before a program is started.
  ssize_t written = ::write(writeEnd.fd, relaunchText.GetString(), static_cast<std::size_t>(relaunchText.GetLength()));
  if (written != relaunchText.GetLength())
    Q9_THROW(-1, kFunction, "Failed to run updated binary", SGetErrorText(Win32FromErrno(written < 0 ? errno : ENOSPC)));
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  q9proc::StartOptions options;
  options.inputFd = readEnd.fd;
  options.discardOutput = true;
  options.discardErrors = true;
  options.closeOtherDescriptors = true;
  q9proc::Process child;
  if (int error = child.Start({program.GetString()}, options); error != 0) {
    DWORD code = Win32FromErrno(error);
    Q9_THROW(static_cast<int>(code), kFunction, "Failed to run updated binary", program, SGetErrorText(code));
  }
  ::close(readEnd.fd);
  readEnd.fd = -1;
  // Still running after the wait (259 on the original system) or ended with
  // 0 counts as started; the program is let go of, never killed.
  q9proc::WaitResult waited = child.Wait(std::chrono::milliseconds(kStartWaitMs));
  if (waited == q9proc::WaitResult::TimedOut) return;
  // An end other than a normal exit has no exit code and is reported as -1.
  int code = waited == q9proc::WaitResult::Exited ? child.ExitCode() : -1;
  if (code != 0) Q9_THROW(code, kFunction, "Failed to run updated binary", SFormat("%d", code));
}
