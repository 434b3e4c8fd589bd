// The client's self-update: the check at a session's start of the profile's
// update packages against what is installed, the hand-over to the updater (a
// copy of this program in the private folder q9update of the user's temporary
// folder, started with the packages as its arguments), the updater's run
// through the update manager and the restart of the installed client through
// its registered start command.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "StandaloneProfile.h"
#include "dlg/dialog.h"
#include "m_strings.h"

// The class key whose default value is the client's registered start command.
constexpr const char* kClientStartCommandKey = "Q9VPNCLIENTW.PROFILE\\shell\\open\\command";
// The folder of the updater's copy, inside the user's temporary folder.
constexpr const char* kUpdateFolderName = "q9update";

class UpdateMgr;

class CClientUpdate {
 public:
  virtual ~CClientUpdate() = default;

  // True when the updater was started (the caller then ends the client).
  bool Updating(bool ask);
  // 1 when the package is to be installed (its arguments appended to args), else 0.
  int CheckComponentUpdates(const CPackageItem& package, std::vector<CString>& args, bool forced);
  bool IsClientComponent(const CPackageItem& package) const;
  bool IsForcedComponent(const CPackageItem& package) const;
  // The question when asked, then the copy and the start of the updater.
  bool RunApplicationUpdate(bool ask, const std::vector<CString>& args);

  // What the check reads of the application.
  const std::vector<CPackageItem>* m_pPackages = nullptr;
  const std::vector<CString>* m_pForcedUpdates = nullptr;
  CString m_csServer;       // the current server as the user chose it (ORIGINALURI)
  CString m_csServerInUse;  // the server the session reaches (scheme, host and port of the packages)
  CString m_csApiClsid;     // the session object's class identifier in braces
  CString m_csAppTitle;
  bool m_bQuiet = false;

 protected:
  // The seams the program keeps as they are: the installer core's answer,
  // the question box, and the copy and start of the updater.
  virtual bool IfPerMachineInstallationAllowed();
  virtual int Ask(const CString& text);
  virtual bool LaunchUpdater(const std::vector<CString>& args);
};

// The private folder of the updater's copy: made 0700 when missing; an old
// one of this user is emptied. Empty (with a logged reason) when it cannot be
// made, or is not a folder of this user's own (a link, another owner).
CString PrepareUpdateFolder();
// Removes the folder and what it holds, when it is this user's own; the
// restarted client calls it.
void RemoveUpdateFolder();
// Copies this program into the folder (mode 0700); the copy's path, or empty.
CString CopyProgramInto(const CString& folder);
// Starts the program with the arguments as given, one element each (the
// environment is this process's); the child's id, or -1 with errno kept.
pid_t SpawnProgram(const CString& program, const std::vector<CString>& args);
// The initialisation event as a named event: made when no process keeps it,
// else opened as it is (the processes that keep it open share what is set in
// it, and its name lasts as long as one of them does). The client keeps it
// from its start to its end; waiting on it tells whether the updater it
// started has set it. valid() is false, with the last error set, when it
// could be neither made nor opened.
class CInitEvent {
 public:
  CInitEvent();
  ~CInitEvent();
  CInitEvent(const CInitEvent&) = delete;
  CInitEvent& operator=(const CInitEvent&) = delete;
  // True when it was set within the time (a set is taken by one wait).
  bool Wait(int milliseconds);
  // Forgets a set that no wait has taken yet.
  void Reset();
  bool valid() const { return m_fd >= 0; }

 private:
  std::string m_path;
  int m_fd = -1;
};
// The updater's side: sets the parent's initialisation event; false when no
// parent waits for it.
bool SetInitEvent();

// The registered start command without its "%1" (and the quotes around it),
// split as a command line, with the arguments appended one element each; then
// started. False with the warning logged when there is no command or it
// cannot be started.
bool StartStandalone(const std::vector<CString>& args);

// The updater mode's run: the packages of the command line as the update
// sequence, the update manager's dialog, and the restart's arguments.
struct UpdaterRun {
  std::vector<CString> urls, ids, returnServers;
  bool quiet = false;
  // Filled by the run: the manager's last result and its restart arguments.
  int lastResult = 0;
  std::vector<CString> restartArgs;
};
// Builds the sequence, runs the process's update manager (UpdateMgr::InitUI)
// and the restart arguments; the caller decides about a restart of the
// machine (3010) and starts the client.
void RunUpdater(UpdaterRun& run, UpdateMgr& manager);

// Restarts the machine (logind's Reboot over the system bus); false with the
// reason logged when it was refused.
bool RebootMachine();
