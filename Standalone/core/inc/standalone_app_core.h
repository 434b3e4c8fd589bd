// The application object's state and the parts of its start-up that need no
// window: the command-line options it keeps, the control program's options,
// the process-wide flags, the parent process id handed down through the
// environment, the default user's profile clean-up and the dial-up helpers.
// The program's application object (Standalone/app) derives from it.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "cmdline.h"
#include "m_strings.h"
#include "singletone_app.h"
#include "win/types.h"

// Names of the single-instance lock, its two messages and the events and
// environment variables of the client (fixed identifiers of this program).
#define Q9_CLIENT_MUTEX_NAME "Global\\STANDALONE-{7E3C5A1D-2B4F-4C86-9D1E-6A0F3B2C8D47}"
#define Q9_CLIENT_INIT_EVENT_NAME "Global\\STANDALONE-{C41B9F02-58D3-4E7A-A6C2-1F9B0D3E5A68}"
#define Q9_CLIENT_LOCATE_FIRST "WM_LOCATE_FIRST-{0B6E2D94-7C1A-4F35-8E2B-D95A4C07F316}"
#define Q9_CLIENT_MULTIPLE_INSTANCE "WM_MULTIPLE_INSTANCE-{5F8A3C71-E024-4B9D-B1C6-72D0E9A4F583}"
#define Q9_CLIENT_PARENT_VARIABLE "HVC{2A9D4E6B-13F8-4C57-9B0A-E7C16D385F42}"
#define Q9_DIALSERVER_EXIT_EVENT "Global\\DIALSERVER_EXIT_610cb63f-7Bab-4bba-9379-74c727c2C339"

// The title of the control program's hidden window.
constexpr const char* kControlProgramWindow = "Solictl";

// Process-wide flags of the client core.
// A start or a server choice made by the user (not a restart after an
// update, a resumed session or a start on the secure desktop); set at first.
extern std::atomic<bool> g_bNormalStart;
// The control program's window existed at start-up and its options were applied.
extern std::atomic<bool> g_bControlProgramOptions;
// The profile's auto-launch server decides the server.
extern std::atomic<bool> g_bAutoLaunch;

// Waits for the client that started this process (a process id as text) to
// end: up to 10 s, then it is ended (SIGKILL) and waited for up to 10 s more.
// Only a process of this user running this program (the installed client or
// the updater's copy) is waited for: a number that names any other process
// counts as a parent that has gone, and nothing else is ever signalled. False
// after a logged failure (a text that is no positive number, a parent that
// cannot be ended).
bool WaitForParentProcessToExit(const CString& processId);

// The side of the screen a taskbar of that rectangle sits on: 0 left, 1 top,
// 2 right, 3 bottom. A bar whose left and top are equal is at the left when
// taller than wide, at the top when wider than tall, else at the right; any
// other bar is at the bottom when its left is smaller than its top, else at
// the right.
int TaskbarSideOf(const RECT& bar);

class CStandaloneAppCore {
 public:
  CStandaloneAppCore();
  virtual ~CStandaloneAppCore() = default;
  CStandaloneAppCore(const CStandaloneAppCore&) = delete;
  CStandaloneAppCore& operator=(const CStandaloneAppCore&) = delete;

  // The control program's options: profile, server, user, password (kept
  // protected), UI mode, favourites, verbose, hidden and quiet starts.
  void ApplyControlOptions(CCommandLineInfoEx& parser);
  // True when the control program's hidden window is published by a process
  // of this user (the socket's peer check makes it the same user).
  static bool IsControlProgramRunning();

  // The client that started this process, from the environment variable
  // Q9_CLIENT_PARENT_VARIABLE (0 when it is missing); the variable then names
  // this process, for every process it starts.
  static DWORD TakeParentProcessId();

  // Deletes the client profile that the default user's profile (the one new
  // accounts start from, /etc/skel) would hand to new users. A failure is
  // logged; start-up goes on.
  static void CleanupDefaultUserProfile();

  // The outside dialer's Windows-logon connection, which keeps the named event
  // Q9_DIALSERVER_EXIT_EVENT while it runs.
  static bool IsWinlogonDialupRunning();
  // Tells it to end and waits up to 10 s (500 ms steps) for it; true when it
  // is not running (anymore).
  static bool CloseWinlogonDialup();

  // The option texts of the command line.
  CString m_csHost;            // h
  CString m_csUser;            // u
  CString m_csPassword;        // p, protected (UCryptedString)
  CString m_csProfileFile;     // c
  CString m_csUIMode;          // m
  CString m_csConnectionMode;  // s
  CString m_csFavName;         // name of the last n
  CString m_csFavType;         // type of the last n
  CString m_csResumeSession;   // resume_session
  CString m_csProgramFolder;   // filled by the profile when it loads
  CString m_csProfileFolder;
  int m_nFavId = 0;                // the last f
  BOOL m_bVerbose = FALSE;         // v
  BOOL m_bStartHidden = FALSE;     // autolaunch, t, q
  BOOL m_bQuiet = FALSE;           // q
  bool m_bCredMgrUpdated = false;  // credmgrupdated
  bool m_bServerPickerBusy = false;
  std::vector<CFavCmdItem> m_favourites;
  std::vector<CUpdateCmdItem> m_packages;
  std::vector<CString> m_forcedUpdates;
  DWORD m_dwParentProcessId = 0;

  q9::system::SingletoneApp m_singleInstance;
};
