// The command-line control program: the commands -start, -info, -stop and
// -profile with their slash options, the requests it sends to the client's
// main window and the printing of the client's replies. Everything goes to
// standard output; the result word becomes the exit status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SolictlIpc.h"
#include "msg/remote.h"

namespace solictl {

// Result words (CtrlResultCode).
enum : std::uint32_t {
  CTRL_SUCCESS = 0,
  CTRL_ESTABLISHED = 1,
  CTRL_LOGON_IN_PROGRESS = 2,
  CTRL_IDLE = 3,
  CTRL_RETRIEVING_INFO = 8,
  CTRL_DEFAULT = 16,
  CTRL_LAN_DETECTED = 17,
  CTRL_NO_NETWORK = 18,
  CTRL_AUTH_FAILURE = 32,
  CTRL_LOGON_DENIED = 48,
  CTRL_LOGGED_OUT = 64,
  CTRL_NOT_REACHED = 256,
  CTRL_BAD_PARAMETER = 512,
  CTRL_WRONG_VALUE = 768,
  CTRL_WRONG_SESSION = 1024,
  CTRL_WRONG_FAVORITE = 1280,
};

// The 8-bit exit status of a result word: a word below 256 as it is, else
// 250 + word / 256 (256 -> 251 ... 1280 -> 255).
int ExitStatus(std::uint32_t resultWord);

// Decodes pairs of hexadecimal digits ('%' removed first, an odd last digit
// ignored); false on a bad digit.
bool HexToBytes(const std::string& hex, std::string* bytes);

// A favourite named by /n or numbered by /f.
struct FavoriteSelector {
  std::string name;
  std::string id;
};

class CControlProgram {
 public:
  CControlProgram();
  ~CControlProgram();
  CControlProgram(const CControlProgram&) = delete;
  CControlProgram& operator=(const CControlProgram&) = delete;

  // Runs one command line (argv[0] the program); the result word. The values
  // of /p and /ph are taken and blanked in argv before anything else.
  std::uint32_t Run(int argc, char** argv);

 private:
  struct Options;

  static LRESULT ControlWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnCopyData(std::uint32_t code, const void* data, std::size_t size);
  void OnSessionStatus(const DecodedReply& r);
  void OnSessionReply(const DecodedReply& r);
  void OnStopReply(const DecodedReply& r);
  void OnInfoLine(const DecodedReply& r);
  void SetResultFromState(std::uint32_t state);
  void ReportStarted(DWORD sessionId);
  bool ReportLogonFailure(std::uint32_t state);
  void PrintCodeColumn(std::uint32_t sessionId);

  void TakeSecrets(int argc, char** argv);
  const char* Next();
  // The value of /p: Next's, or a bare "-" (the password on standard input).
  const char* NextPassword();
  bool OptionLoop(const char* command, const char* title, Options* o);

  std::uint32_t CmdStart();
  std::uint32_t CmdInfo();
  std::uint32_t CmdStop();
  std::uint32_t CmdProfile();

  // Sends from a helper thread while this thread answers what the client
  // sends meanwhile (its replies come during the request, as a sent message's do).
  bool SendRequest(DWORD session, std::uint32_t code, const std::vector<std::uint8_t>& record, DWORD milliseconds);
  void FailedSend(DWORD session);
  // Sends a registered message to every published window but ours and waits
  // for the answer of each that took it (a client answers from its own loop
  // after releasing the sender), all within the time.
  bool Broadcast(UINT message, DWORD milliseconds);
  // Waits (answering what comes) until a window other than ours is published; false after the time.
  bool AwaitClientWindow(DWORD milliseconds);
  void RunDispatching(const std::function<void()>& work);
  // Up to 'polls' looks at the window's messages, 100 ms apart, until *flag.
  bool Wait(int polls, const bool* flag);
  void PauseDispatching(DWORD milliseconds);
  void Restart(pid_t clientPid);

  std::uint32_t m_result = CTRL_DEFAULT;
  HWND m_hWnd = nullptr;
  q9msg::PublishedWindow m_published;
  DWORD m_self = 0;
  int m_lockFd = -1;
  UINT m_uVpnStart = 0, m_uVpnInfo = 0, m_uVpnSession = 0;

  // The reply state of one command.
  DWORD m_clientWindow = 0;
  int m_sessionLines = 0;
  std::uint32_t m_runningFavorite = 0;
  int m_readyReplies = 0;
  // The started client's session id, printed once the start's outcome is
  // known; the outcome (that line, or why the logon failed) printed.
  DWORD m_startedId = 0;
  bool m_startReported = false;
  // The windows that answered the current broadcast (status and start replies carry their id).
  std::set<DWORD> m_answered;
  bool m_restartNeeded = false;
  bool m_startWaitDone = false;
  bool m_favoriteWaitDone = false;
  bool m_nonBlocking = false;

  // The arguments after the program name and the parser's position.
  std::vector<char*> m_args;
  std::size_t m_pos = 0;
  // Passwords by argument index, taken from the command line (or standard input) at start.
  std::map<std::size_t, std::string> m_secrets;
  std::size_t m_lastIndex = 0;
};

}  // namespace solictl
