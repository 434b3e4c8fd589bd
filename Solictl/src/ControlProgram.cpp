/*
 * Carries out one q9qnc command, from its arguments to a result word. Run takes the user's lock,
 * publishes a message window and calls the command's function, which parses the slash options and
 * sends requests to client windows. Replies come back to that window as WM_COPYDATA, often while a
 * request is still under way, so sends run on helper threads and this thread keeps dispatching.
 * The reply handlers print and set m_result and the wait flags, which the command functions poll.
 * Passwords are taken out of argv before any of this and reach a new client through a pipe.
 */
#include "ControlProgram.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ClientProcess.h"
#include "ProfileList.h"
#include "m_crypted.h"
#include "m_secret_line.h"
#include "msg/window.h"
#include "process/processes.h"
#include "win/userenv.h"

namespace solictl {

namespace {

constexpr std::size_t kMaxOption = 260;
constexpr const char* kArgumentsTitle = "\n Command arguments:\n\n";

// The format attribute makes the compiler check the arguments against the format string, as it
// does for printf.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  // Output to a pipe or file is buffered in blocks; without the flush a reader would see no
  // progress while the program waits for replies.
  std::fflush(stdout);
}

void PrintUsage() {
  for (const char* line : {"Usage: q9qnc <command> [arguments]\n", "Valid commands are:\n", "  -start\n", "  -info\n",
                           "  -stop\n", "  -profile\n", "  -help\n\n",
                           "For help on a specific command, enter \"q9qnc <command> /?\"\n"})
    ConsolePrint("%s", line);
}

const char* const kStartHelp[] = {
    "/c [config profile path] optional, default current program profile\n",
    "/nb[non-blocking] optional, retuns immidiatelly, status can be checked by -info\n",
    "/h [host name] required, no default - [http|https]host[:port][/landing_uri]\n",
    "/u [user name] optional\n",
    "/uh[user name] optional, hex encoded user name\n",
    "/p [password]  optional\n",
    "/ph[password]  optional, hex encoded password\n",
    "/lp[legacy prompt] optional, default logon prompt by profile setting\n",
    "/m [simple|advanced] optional, default=simple - executable UI mode\n",
    "/s [sessionID] required, used to start favorite for already established session\n",
    "/n [favorite name:{vpn|zadezorir|terminal}] optional \n",
    "/f [favoriteID] optional, favorite ID returned by -info command\n",
    "/v [on:off] optional, default=on verbose output to stdout on active console\n",
    "/t [minimized] optional, start minimized into system tray\n",
    "/q [quiet] optional, in quiet mode all pop-ups and message from application will be suppressed, assuming /t\n",
};
const char* const kInfoHelp[] = {"/s [session ID] optional \n", "/f [favorite ID] optional \n",
                                 "/n [favorite name] optional\n"};
const char* const kStopHelp[] = {"/s [session ID] required \n", "/f [favorite ID] optional - favorite to terminate\n",
                                 "/n [favorite name] optional, no default - name[:{vpn|zadezorir|terminal}]\n"};
const char* const kProfileHelp =
    " /c configuration profile file name,if not specified,\ndefault current program profile is used \n";

// The array's length is deduced from the argument, so a help table can grow without a count to
// keep up.
template <std::size_t N>
void PrintLines(const char* const (&lines)[N]) {
  for (const char* line : lines) ConsolePrint("%s", line);
}

// The options of the commands, by the option word's second character.
enum class Opt { C, NB, H, U, UH, P, PH, LP, L, M, S, N, F, V, T, Q, Unknown };

// Matches by exact length and in lower case: "/nb" is Opt::NB, while "/nbx" and "/C" are Unknown.
// The length test comes first, so that w[1] is not read from a shorter word.
Opt Classify(const char* w) {
  std::size_t n = std::strlen(w);
  if (n < 2) return Opt::Unknown;
  char third = n > 2 ? w[2] : '\0';
  switch (w[1]) {
    case 'c': return n == 2 ? Opt::C : Opt::Unknown;
    case 'n': return n == 2 ? Opt::N : (n == 3 && third == 'b' ? Opt::NB : Opt::Unknown);
    case 'h': return n == 2 ? Opt::H : Opt::Unknown;
    case 'u': return n == 2 ? Opt::U : (n == 3 && third == 'h' ? Opt::UH : Opt::Unknown);
    case 'p': return n == 2 ? Opt::P : (n == 3 && third == 'h' ? Opt::PH : Opt::Unknown);
    case 'l': return n == 2 ? Opt::L : (n == 3 && third == 'p' ? Opt::LP : Opt::Unknown);
    case 'm': return n == 2 ? Opt::M : Opt::Unknown;
    case 's': return n == 2 ? Opt::S : Opt::Unknown;
    case 'f': return n == 2 ? Opt::F : Opt::Unknown;
    case 'v': return n == 2 ? Opt::V : Opt::Unknown;
    case 't': return n == 2 ? Opt::T : Opt::Unknown;
    case 'q': return n == 2 ? Opt::Q : Opt::Unknown;
    default: return Opt::Unknown;
  }
}

// A text value: not empty, not an option, at most 260 characters.
bool TextValue(const char* v) { return v && *v && v[0] != '/' && std::strlen(v) <= kMaxOption; }
// A favourite name: it begins with '/'.
bool NameValue(const char* v) { return v && v[0] == '/' && std::strlen(v) <= kMaxOption; }
// A favourite id: a non-zero number of at most five digits.
bool IdValue(const char* v) {
  // Five digits at most keep atoi far from overflow. "00012" passes and means 12; "0" and "00000"
  // are refused by the last test.
  if (!v || !*v || v[0] == '/' || std::strlen(v) > 5) return false;
  for (const char* p = v; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return std::atoi(v) != 0;
}
bool SameNoCase(const char* a, const char* b) { return a && b && ::strcasecmp(a, b) == 0; }

// Ties a session state sent by the client to this program's result word and to the text of the
// status column.
struct StateText {
  std::uint32_t state;
  std::uint32_t result;
  const char* word;
};
// Searched both ways: SetResultFromState goes by state, ResultWordText by result. Each result word
// stands here once, so the second search has one answer; a new row must keep it so. State 2, for
// example, gives CTRL_ESTABLISHED (1) and "session established".
constexpr StateText kStates[] = {
    {0, CTRL_IDLE, "\tidle\n"},
    {1, CTRL_LOGON_IN_PROGRESS, "\tlogon in progress\n"},
    {2, CTRL_ESTABLISHED, "\tsession established\n"},
    {3, CTRL_LOGGED_OUT, "\tlogged out\n"},
    {9, CTRL_AUTH_FAILURE, "\tauthentication failure\n"},
    {10, CTRL_LOGON_DENIED, "\tlogon denied\n"},
    {100, CTRL_DEFAULT, "\tuser attention required\n"},
    {101, CTRL_LAN_DETECTED, "\tLAN detected\n"},
    {102, CTRL_NO_NETWORK, "\tno network connectivity\n"},
};
const char* ResultWordText(std::uint32_t result) {
  for (const StateText& s : kStates)
    if (s.result == result) return s.word;
  // A result without a row still ends the line, with an empty status column.
  return "\t\n";
}

// The favourite status of an info line: its status code and status word.
struct FavoriteStatusText {
  std::uint32_t code;
  const char* word;
};
// The detail matters for status 2 alone: with detail 4 it is 256, reconnecting, otherwise 1,
// established. An unlisted status reads as available. OnInfoLine can take the code over as the
// command's result, so the codes are more than column text.
FavoriteStatusText MapFavoriteStatus(std::uint16_t status, std::uint16_t detail) {
  switch (status) {
    case 0: return {0, "\tavailable\n"};
    case 1: return {2, "\tconnecting\n"};
    case 2: return detail == 4 ? FavoriteStatusText{256, "\treconnecting\n"} : FavoriteStatusText{1, "\testablished\n"};
    case 3: return {4, "\tdisconnected\n"};
    case 4: return {8, "\tdownloading\n"};
    case 5: return {32, "\tdisconnecting\n"};
    case 6: return {80, "\tretrieving info\n"};
    case 7:
    case 9:
    case 100: return {16, "\tuser attention required\n"};
    case 8: return {128, "\topening\n"};
    case 10: return {1280, "\t\n"};
    default: return {0, "\tavailable\n"};
  }
}

// Returns 0 for what is not wholly a number within 32 bits: "12a" stops at the 'a' and gives 0.
// WindowExists treats 0 as no window, so a failed send to it is reported as a wrong session ID.
DWORD SessionNumber(const std::string& text) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (!end || *end || v > 0xFFFFFFFFul) return 0;
  return static_cast<DWORD>(v);
}

// Whether a published window of that id is there: its socket exists (a
// socket left by a process that has gone is removed by the failed send).
bool WindowExists(DWORD id) {
  if (id == 0) return false;
  std::string folder = win::RuntimeSubFolder("windows");
  std::error_code ec;
  // The error_code form makes a missing or unreadable entry plain false instead of an exception.
  return !folder.empty() && std::filesystem::is_socket(folder + "/" + std::to_string(id), ec);
}

}  // namespace

int ExitStatus(std::uint32_t resultWord) {
  if (resultWord < 256) return static_cast<int>(resultWord);
  // The division drops the remainder, so 768 and 800 both give 253. The cap holds words from 1536
  // up at 255, where an 8-bit status would otherwise wrap round to 0 and look like success.
  std::uint32_t high = 250 + resultWord / 256;
  return high > 255 ? 255 : static_cast<int>(high);
}

// *bytes is written on success only. For example "%41%42" becomes "4142" and then "AB", and "414"
// gives "A".
bool HexToBytes(const std::string& hex, std::string* bytes) {
  std::string digits;
  for (char c : hex)
    if (c != '%') digits.push_back(c);
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // i + 1 keeps both digits of a pair in range, which also drops an odd last digit.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = value(digits[i]), lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      // The text decoded so far may be the start of a password, so it is wiped before the failure
      // is returned.
      if (!out.empty()) WipeBuffer(out.data(), out.size());
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The decoded text ends at its first zero byte, as a C string would.
  out.resize(::strnlen(out.c_str(), out.size()));
  *bytes = std::move(out);
  return true;
}

// What OptionLoop gathers from one command line for the command function that called it. The
// password lives here until the client has been started and is wiped with the object.
struct CControlProgram::Options {
  bool error = false;
  bool session = false;
  std::string sessionId;
  // Set by /l of -stop; it takes precedence over sessionLast when CmdStop picks its request flags.
  bool logout = false;
  // For -info and -stop, whether /s came after the last /f or /n. "/s 5" leaves it true, "/s 5 /f
  // 3" false.
  bool sessionLast = false;
  // One request is sent for each entry, in command-line order. An entry holds either a name or an
  // id, and the other string is empty.
  std::vector<FavoriteSelector> selectors;
  // The arguments for a newly started client, filled by -start. A password is represented by "/p"
  // and "-", not by its text.
  std::vector<std::string> clientArgs;
  bool havePassword = false;
  std::string password;
  std::string infoFavoriteId;
  std::string infoFavoriteName;
  std::string profilePath;
  ~Options() {
    if (!password.empty()) WipeBuffer(password.data(), password.size());
  }
};

CControlProgram::CControlProgram() = default;

CControlProgram::~CControlProgram() {
  // The window is withdrawn before it is destroyed, and the lock goes last: the next control
  // program can take the lock only once this one's window is no longer published.
  m_published.Unpublish();
  if (m_hWnd) DestroyWindow(m_hWnd);
  if (m_lockFd >= 0) ::close(m_lockFd);
  for (auto& [index, secret] : m_secrets)
    if (!secret.empty()) WipeBuffer(secret.data(), secret.size());
}

// The object is found through the window's user data, as the callback is static. It returns 0 for
// every message; that is also the answer by which Broadcast tells a window that does not know its
// message.
LRESULT CControlProgram::ControlWndProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  auto* self = static_cast<CControlProgram*>(GetWindowUserData(hwnd));
  if (!self || message != WM_COPYDATA) return 0;
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data) self->OnCopyData(static_cast<std::uint32_t>(data->dwData), data->lpData, data->cbData);
  return 0;
}

void CControlProgram::OnCopyData(std::uint32_t code, const void* data, std::size_t size) {
  DecodedReply r;
  // A record that does not hold what its header says is dropped unread.
  if (!DecodeReply(code, data, size, &r)) return;
  // Each valid reply starts from the default, so that a handler which picks no result does not
  // leave that of an earlier reply.
  m_result = CTRL_DEFAULT;
  switch (code) {
    case IPC_STATUS_REPLY: OnSessionStatus(r); break;
    case IPC_SESSION_REPLY: OnSessionReply(r); break;
    case IPC_STOP_REPLY: OnStopReply(r); break;
    case IPC_INFO_LINE: OnInfoLine(r); break;
    default: break;
  }
}

// A state without a row in kStates leaves m_result as it was, which is CTRL_DEFAULT when a reply
// has just come in.
void CControlProgram::SetResultFromState(std::uint32_t state) {
  for (const StateText& s : kStates)
    if (s.state == state) m_result = s.result;
}

void CControlProgram::PrintCodeColumn(std::uint32_t sessionId) {
  // Keeps the code column at 16 with tab stops of 8: the seven digits of 1234567 need two tabs to
  // get there, the eight of 12345678 fill the first stop and need one.
  ConsolePrint(sessionId > 9999999 ? "\t%d" : "\t\t%d", static_cast<int>(m_result));
  ConsolePrint("%s", ResultWordText(m_result));
}

// Handles a client's answer to the info broadcast: prints its session line and notes whether
// -start should close that client first. m_sessionLines also gives -info its number of active
// sessions.
void CControlProgram::OnSessionStatus(const DecodedReply& r) {
  if (m_sessionLines == 0) ConsolePrint("session:\tcode:\tstatus:\n\n");
  ++m_sessionLines;
  // Tells Broadcast that this window has answered, so that it can stop waiting before its time is
  // up.
  m_answered.insert(r.sessionId);
  ConsolePrint("%d", static_cast<int>(r.sessionId));
  SetResultFromState(r.state);
  PrintCodeColumn(r.sessionId);
  // In these four states the client has no session to keep. CmdStart reads the flag after its
  // broadcast and has Restart close the window stored here.
  bool restart = m_result == CTRL_IDLE || m_result == CTRL_AUTH_FAILURE || m_result == CTRL_LOGON_DENIED ||
                 m_result == CTRL_LOGGED_OUT;
  if (restart && r.sessionId != 0) {
    m_restartNeeded = true;
    m_clientWindow = r.sessionId;
  } else {
    m_restartNeeded = false;
  }
  // The state has been printed already; the command itself succeeded in getting an answer.
  m_result = CTRL_SUCCESS;
}

// Handles two kinds of reply by r.status: the outcome of a favourite request, which ends the wait
// on m_favoriteWaitDone, and the two START_ answers about a client's logon, which work on
// m_startWaitDone.
void CControlProgram::OnSessionReply(const DecodedReply& r) {
  const char* text = r.text.c_str();
  // The client's own state is the result unless a case below replaces it; statuses 1 and 8, for
  // instance, keep it.
  m_result = r.state;
  switch (r.status) {
    case 0:
      // Connecting is not an outcome, so the wait flag stays unset and CmdStart goes on waiting
      // for a later reply or the end of its time.
      ConsolePrint("Favorite %s connecting!\n", text);
      m_result = CTRL_SUCCESS;
      break;
    case 1:
      ConsolePrint("Warning: Favorite %s already exists!\n", text);
      m_favoriteWaitDone = true;
      break;
    case 2:
      ConsolePrint("Error: Wrong favorite name or ID!\n");
      m_result = CTRL_WRONG_FAVORITE;
      m_favoriteWaitDone = true;
      break;
    case 4:
      ConsolePrint("Warning: Favorite %s retrieving info!\n", text);
      m_result = CTRL_RETRIEVING_INFO;
      m_favoriteWaitDone = true;
      break;
    case 8:
      ConsolePrint("Warning: Favorite %s opening failed!\n", text);
      m_favoriteWaitDone = true;
      break;
    case 16:
      m_result = CTRL_DEFAULT;
      m_favoriteWaitDone = true;
      break;
    case START_VPNSTART_ANSWER:
      m_answered.insert(r.sessionId);
      // The first start answer decides the outcome and the session id; later ones are merely
      // counted.
      if (m_readyReplies == 0) {
        m_startWaitDone = false;
        m_startedId = r.sessionId;
        // The states listed here are outcomes and end the wait. With another state the wait goes
        // on until a session answer comes or the time runs out.
        switch (r.state) {
          case 2: m_result = CTRL_SUCCESS; m_startWaitDone = true; break;
          case 3: m_result = CTRL_ESTABLISHED; m_startWaitDone = true; break;
          case 7: m_result = CTRL_DEFAULT; m_startWaitDone = true; break;
          case 9: m_result = CTRL_LOGON_IN_PROGRESS; m_startWaitDone = true; break;
          case 10: m_result = CTRL_AUTH_FAILURE; m_startWaitDone = true; break;
          default: break;
        }
        if (m_nonBlocking) {
          // Without a wait the session id is all there is to tell.
          m_startWaitDone = true;
          ReportStarted(r.sessionId);
        } else if (ReportLogonFailure(r.state)) {
          m_startWaitDone = true;  // a refused session has no id to tell
        } else if (m_startWaitDone) {
          ReportStarted(r.sessionId);
        }
        // Else the logon still runs: its session id comes with its outcome.
      }
      ++m_readyReplies;
      break;
    case START_VPNSESSION_ANSWER:
      // Checked before the switch, so that a refused logon prints its reason and no session id.
      if (ReportLogonFailure(r.state)) {
        m_startWaitDone = true;
        break;
      }
      switch (r.state) {
        case 9: m_result = CTRL_LOGON_IN_PROGRESS; break;
        case 7: m_result = CTRL_DEFAULT; break;
        case 3:
          m_result = CTRL_ESTABLISHED;
          // m_startedId is 0 when no start answer has come, and then there is no id to print.
          if (m_startedId) ReportStarted(m_startedId);
          ConsolePrint("Session.State = disconnected by user");
          break;
        case 2:
          m_result = CTRL_SUCCESS;
          if (m_startedId) ReportStarted(m_startedId);
          ConsolePrint("Session.State = connected");
          break;
        case 0: m_result = CTRL_DEFAULT; break;
        default: break;
      }
      // Any session answer ends the start wait, even with a state that the switch does not list.
      m_startWaitDone = true;
      break;
    case 36:
      m_result = CTRL_DEFAULT;
      break;
    default:
      break;
  }
}

void CControlProgram::ReportStarted(DWORD sessionId) {
  // The flag is shared with ReportLogonFailure: whichever reports first prints the one outcome
  // line, and later calls print nothing.
  if (m_startReported) return;
  m_startReported = true;
  ConsolePrint("Vardle Client started!\n\nsession id: %d\n", static_cast<int>(sessionId));
}

// Returns true for a refused logon even if the outcome was printed before, because callers use the
// answer to end their wait. The numbers are not those of kStates: 10 means CTRL_AUTH_FAILURE here
// and CTRL_LOGON_DENIED in the table, so the two mappings cannot be merged.
bool CControlProgram::ReportLogonFailure(std::uint32_t state) {
  // The client's session states of a refused logon: its credentials (10), its security policy (11).
  if (state != 10 && state != 11) return false;
  m_result = state == 10 ? CTRL_AUTH_FAILURE : CTRL_LOGON_DENIED;
  if (!m_startReported) {
    m_startReported = true;
    ConsolePrint(state == 10 ? "Error: Authentication failed\n" : "Error: Logon denied\n");
  }
  return true;
}

// Starts from the client's state as the result; a closed favourite and a wrong name replace it,
// while statuses 1, 4 and 16 keep it.
void CControlProgram::OnStopReply(const DecodedReply& r) {
  const char* text = r.text.c_str();
  m_result = r.state;
  switch (r.status) {
    case 0:
      ConsolePrint("Favorite %s closed!\n", text);
      m_result = CTRL_SUCCESS;
      break;
    case 1: ConsolePrint("Warning: Favorite %s is not started!\n", text); break;
    case 2:
      ConsolePrint("Error: Wrong favorite name or ID!\n");
      m_result = CTRL_WRONG_FAVORITE;
      break;
    case 4: ConsolePrint("Vardle Client closed!\n"); break;
    case 16: ConsolePrint("Vardle Client logout!\n"); break;
    default: break;
  }
}

// Handles one line of the answer to an info request. The session's columns come first; if the
// session has no favourite to show, the function returns there, otherwise it goes on with the
// favourite's kind, name and status.
void CControlProgram::OnInfoLine(const DecodedReply& r) {
  if (r.favoriteId != 0) m_runningFavorite = r.favoriteId;
  if (m_sessionLines == 0) {
    ConsolePrint("session:\tcode:\tstatus:\n");
    ConsolePrint("%d", static_cast<int>(r.sessionId));
    SetResultFromState(r.state);
    PrintCodeColumn(r.sessionId);
    // This and the next three tests end the line early and may replace the result after its column
    // is printed. State 0 with favourite status 0 shows code 3 (CTRL_IDLE) in the column, yet the
    // command returns CTRL_NOT_REACHED, exit status 251.
    if (r.state == 0 && r.favoriteStatus == 0) {
      ConsolePrint("\nError: Cannot connect\n");
      m_result = CTRL_NOT_REACHED;
      return;
    }
    if (r.state == 0 && r.favoriteStatus == 10) {
      m_result = CTRL_DEFAULT;
      return;
    }
    if (r.state == 9 && r.favoriteStatus == 0) {
      ConsolePrint("\nError: Authentication failed\n");
      m_result = CTRL_DEFAULT;
      return;
    }
    if (r.state == 2 && r.favoriteStatus == 10) {
      ConsolePrint("\nWarning: No configured favorite!\n");
      m_result = CTRL_DEFAULT;
      return;
    }
    if (m_result == CTRL_ESTABLISHED) ConsolePrint("\nfavorite: type:\t\tname:\t\t\tcode:\tstatus:\n\n");
    if (m_runningFavorite > 0) {
      ConsolePrint("%d", static_cast<int>(m_runningFavorite));
    } else {
      ++m_sessionLines;
      ++m_runningFavorite;
    }
  } else {
    ++m_sessionLines;
    ++m_runningFavorite;
  }
  if (r.state == 2) ConsolePrint("%d", static_cast<int>(m_runningFavorite));
  static const char* const kKinds[] = {"\t  Session header", "\t  Favorite header", "\t  Session",
                                       "\t  zadezorir",       "\t  vpn",             "\t  terminal"};
  // Kinds count from 1, so kind 5 picks index 4, "vpn". A kind outside 1 to 6 gets a blank column
  // instead of a read beyond the table.
  ConsolePrint("%s", r.lineKind >= 1 && r.lineKind <= 6 ? kKinds[r.lineKind - 1] : "\t  ");
  // "vpn" with its two spaces fills 5 columns and needs a second tab to reach the 16 that
  // "terminal", with 10, reaches by one.
  ConsolePrint(r.lineKind == 5 ? "\t\t%s" : "\t%s", r.text.c_str());

  FavoriteStatusText status = MapFavoriteStatus(r.favoriteStatus, r.statusDetail);
  bool favoriteLine = r.favoriteId != 0;
  // Turns the favourite's status into the result: status 1 with a favourite id gives 2, status 2
  // with detail 4 gives 256. On a line without a favourite id, status 0 gives CTRL_ESTABLISHED.
  if (r.favoriteStatus == 0) {
    m_result = favoriteLine ? CTRL_SUCCESS : CTRL_ESTABLISHED;
  } else if (r.favoriteStatus == 100) {
    m_result = CTRL_DEFAULT;
  } else if (r.favoriteStatus <= 10 && favoriteLine) {
    m_result = status.code;
  }
  bool print = r.favoriteStatus == 100 ? r.state == 2 : (m_result == CTRL_ESTABLISHED || r.state == 2);
  if (print) {
    std::size_t length = r.text.size();
    // The tabs make up for the length of the name: 5 characters with three tabs, 12 with two and
    // 20 with one all end 24 columns past its start.
    ConsolePrint(length > 17 ? "\t%d" : length < 8 ? "\t\t\t%d" : "\t\t%d", static_cast<int>(status.code));
    ConsolePrint("%s", status.word);
  }
}

// ---- sending -----------------------------------------------------------------------------

void CControlProgram::RunDispatching(const std::function<void()>& work) {
  // Shared by two threads, so it has to be atomic. The work must not throw, as an exception that
  // leaves a std::thread ends the program.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
  });
  while (!done.load()) q9msg::WaitDispatching(0, nullptr, 5);
  worker.join();
  // What arrived while the worker finished.
  MSG m;
  // The look itself runs sent messages; PM_NOREMOVE leaves posted ones in the queue for a later
  // loop.
  PeekMessage(&m, m_hWnd, 0, 0, PM_NOREMOVE);
}

bool CControlProgram::SendRequest(DWORD session, std::uint32_t code, const std::vector<std::uint8_t>& record,
                                  DWORD milliseconds) {
  // Written by the worker and read after RunDispatching has joined it, so it needs no lock. The
  // join also keeps the captured references valid.
  BOOL ok = FALSE;
  RunDispatching([&] {
    ok = q9msg::SendCopyDataTo(session, static_cast<WPARAM>(m_self), code, record.data(),
                               static_cast<DWORD>(record.size()), milliseconds, nullptr);
  });
  return ok != FALSE;
}

// Tells the two reasons for a failed send apart: a window that is still published did not take the
// request, while a missing one means that the session ID was wrong. It has to be called after the
// send.
void CControlProgram::FailedSend(DWORD session) {
  if (WindowExists(session)) {
    m_result = CTRL_NOT_REACHED;
  } else {
    ConsolePrint("Error: Wrong session ID!\n");
    m_result = CTRL_WRONG_SESSION;
  }
}

// False means just that there is no folder of published windows. True does not mean that a client
// answered: callers learn that from what the reply handlers have set.
bool CControlProgram::Broadcast(UINT message, DWORD milliseconds) {
  if (win::RuntimeSubFolder("windows").empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::vector<DWORD> targets;
  for (DWORD id : q9msg::EnumPublishedWindows())
    if (id != m_self) targets.push_back(id);
  // One slot per window, each written by its own send only.
  std::vector<std::uint8_t> took(targets.size(), 0);
  // Cleared before the sends start, because replies can come in while they still run.
  m_answered.clear();
  RunDispatching([&] {
    std::vector<std::thread> sends;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // One thread for each window lets the sends wait side by side, so that several slow windows
      // cost about one time-out and not their sum.
      sends.emplace_back([&took, &targets, i, message, milliseconds] {
        // A client's main window takes the message with 1; a window that
        // answers 0 does not know it and sends no reply to wait for.
        LRESULT answer = 0;
        // Neighbouring threads write neighbouring bytes, which are separate objects in C++; the
        // packed bits of a vector<bool> would be a data race.
        took[i] = q9msg::SendMessageTimeoutTo(targets[i], message, 0, 0, SMTO_NORMAL, milliseconds, &answer) && answer
                      ? 1
                      : 0;
      });
    }
    for (std::thread& t : sends) t.join();
  });
  // A client releases the sender at once and answers from its own loop: its
  // reply comes after the send, and is waited for within the same time.
  auto unanswered = [&] {
    // Compares window ids with the session ids stored by the reply handlers, so it relies on a
    // client using its window's id as its session id.
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (took[i] && !m_answered.count(targets[i])) return true;
    return false;
  };
  while (unanswered()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits in slices of 20 ms at most, so that the answers are counted again soon after one
    // arrives.
    q9msg::WaitDispatching(0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), 20)));
  }
  return true;
}

bool CControlProgram::AwaitClientWindow(DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The windows are looked at before the clock, so there is at least one look even when the time
    // is 0.
    for (DWORD id : q9msg::EnumPublishedWindows())
      if (id != m_self) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    q9msg::WaitDispatching(0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), 50)));
  }
}

// A sleep that still answers messages. The remaining time is worked out anew in each round, so a
// wait that returns early does not shorten the pause.
void CControlProgram::PauseDispatching(DWORD milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    q9msg::WaitDispatching(0, nullptr, static_cast<DWORD>(left));
  }
}

// 100 polls make about 10 seconds and 150 about 15. The flag is set by reply handlers running on
// this same thread, inside the dispatching below, so a plain bool is enough.
bool CControlProgram::Wait(int polls, const bool* flag) {
  for (int i = 0; i < polls; ++i) {
    MSG m;
    // Replies run as they are looked at; anything posted is dispatched.
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (*flag) return true;
    PauseDispatching(100);
    // Looked at again at once, since the reply may have been handled during the pause.
    if (*flag) return true;
  }
  return *flag;
}

// ---- the command line --------------------------------------------------------------------

const char* CControlProgram::Next() {
  // Words that begin with '-' are passed over, so they cannot serve as values: in "/u -x /t" the
  // value of /u becomes "/t", which TextValue refuses. A blanked password is an empty string and
  // is still returned, which keeps the positions the same in both walks over the arguments.
  while (m_pos < m_args.size()) {
    std::size_t index = m_pos++;
    const char* a = m_args[index];
    if (a && a[0] != '-') {
      // The index is what links a password option to its entry in m_secrets, as the word itself
      // has been blanked by then.
      m_lastIndex = index;
      return a;
    }
  }
  return nullptr;
}

const char* CControlProgram::NextPassword() {
  // A bare "-" (which Next passes over as a command word) names standard input.
  if (m_pos < m_args.size() && m_args[m_pos] && std::strcmp(m_args[m_pos], "-") == 0) {
    m_lastIndex = m_pos++;
    return m_args[m_lastIndex];
  }
  return Next();
}

void CControlProgram::TakeSecrets(int argc, char** argv) {
  // Only -start takes passwords; its option words are walked as the option loop will.
  if (argc < 2 || !SameNoCase(argv[1], "-start")) return;
  // Starts at the command word itself, which Next passes over because of its '-'.
  m_pos = 0;
  while (const char* w = Next()) {
    if (std::strlen(w) > kMaxOption) continue;
    Opt o = Classify(w);
    bool secret = o == Opt::P || o == Opt::PH;
    // This list must agree with the options for which OptionLoop takes a value under -start. If
    // one were left out, its value would be read here as an option word, and a password after it
    // could be missed.
    bool value = secret || o == Opt::C || o == Opt::H || o == Opt::U || o == Opt::UH || o == Opt::M || o == Opt::S ||
                 o == Opt::N || o == Opt::F;
    if (!value) continue;
    // "-" can come back for /p alone: Next, which serves the other options, does not return words
    // beginning with '-'.
    const char* v = o == Opt::P ? NextPassword() : Next();
    if (!v || !secret) continue;
    if (std::strcmp(v, "-") == 0) {
      // "/p -": the password is the first line of standard input, so that it
      // never stands in an argument vector.
      m_secrets[m_lastIndex] = ReadSecretLine();
      continue;
    }
    char* bytes = m_args[m_lastIndex];
    // Copied before the wipe, because bytes points into argv itself.
    m_secrets[m_lastIndex] = bytes;
    // The clear text leaves the process's argument block at once.
    WipeBuffer(bytes, std::strlen(bytes));
  }
  m_pos = 0;
}

// Fills *o from the remaining words and returns true when they were all acceptable. An error does
// not stop the loop; the message is printed once at the end, and the caller returns m_result as it
// then stands.
bool CControlProgram::OptionLoop(const char* command, const char* title, Options* o) {
  const bool start = std::strcmp(command, "-start") == 0;
  const bool info = std::strcmp(command, "-info") == 0;
  const bool stop = std::strcmp(command, "-stop") == 0;
  const bool profile = std::strcmp(command, "-profile") == 0;
  // Sets both the flag that makes the loop fail and the result by which the end of this function
  // chooses between its two messages.
  auto wrongValue = [&] {
    m_result = CTRL_WRONG_VALUE;
    o->error = true;
  };
  auto append = [&](const char* w) { o->clientArgs.emplace_back(w); };
  while (const char* w = Next()) {
    if (std::strlen(w) > kMaxOption) {
      wrongValue();
      continue;
    }
    Opt opt = Classify(w);
    if (profile) {
      if (opt == Opt::C) {
        const char* v = Next();
        if (v && *v && std::strlen(v) <= kMaxOption) o->profilePath = v;
        else wrongValue();
      } else {
        if (w[1] == 'c') m_result = CTRL_BAD_PARAMETER;
        o->error = true;
      }
      continue;
    }
    if (info || stop) {
      // -info keeps the last /f and /n; -stop makes a selector of each, in order.
      const char* v = nullptr;
      switch (opt) {
        case Opt::S:
          v = Next();
          if (v && *v && v[0] != '/') {
            o->session = true;
            o->sessionId = v;
            o->sessionLast = true;
          } else {
            wrongValue();
          }
          break;
        case Opt::F:
        case Opt::N: {
          v = Next();
          bool byId = opt == Opt::F;
          // An id goes through IdValue and a name through NameValue, so "/f 12" and "/n /mail"
          // pass, while "/n mail" is a wrong value.
          if (!(byId ? IdValue(v) : NameValue(v))) {
            wrongValue();
          } else if (info) {
            (byId ? o->infoFavoriteId : o->infoFavoriteName) = v;
          } else if (!o->error) {
            o->selectors.push_back(byId ? FavoriteSelector{std::string(), v} : FavoriteSelector{v, std::string()});
          }
          // Set for either command, but read by CmdStop alone: there "/s 5" by itself asks the
          // client to exit, while "/s 5 /f 3" asks about favourite 3.
          o->sessionLast = false;
          break;
        }
        case Opt::L:
          if (stop) o->logout = true;
          else o->error = true;
          break;
        default: o->error = true; break;
      }
      continue;
    }
    if (!start) return false;
    // -start: each option word and each value is one element of the client's arguments.
    const char* v = nullptr;
    switch (opt) {
      case Opt::C:
        append(w);
        v = Next();
        if (!TextValue(v)) {
          wrongValue();
        } else {
          // The check writes its result word to a copy, so that m_result keeps its value when the
          // profile is accepted.
          std::uint32_t check = m_result;
          if (PrintProfileServers(v, true, &check)) append(v);
          else wrongValue();
        }
        break;
      case Opt::NB:
        append(w);
        // The client gets the option too; here it makes the first start answer end the wait.
        m_nonBlocking = true;
        break;
      case Opt::H:
      case Opt::U:
        append(w);
        v = Next();
        if (TextValue(v)) append(v);
        else wrongValue();
        break;
      case Opt::P: {
        v = NextPassword();
        // v points to a word that TakeSecrets has blanked, or to "-", so the password is fetched
        // by the position of that word.
        auto it = m_secrets.find(m_lastIndex);
        std::string secret = v && it != m_secrets.end() ? it->second : std::string();
        if (TextValue(secret.c_str())) {
          // The client is told to read its password from standard input, where StartClient's pipe
          // supplies it; its argument vector then holds no password either.
          append("/p");
          append("-");
          o->password = secret;
          o->havePassword = true;
        } else {
          append(w);
          wrongValue();
        }
        if (!secret.empty()) WipeBuffer(secret.data(), secret.size());
        break;
      }
      case Opt::UH:
      case Opt::PH: {
        bool password = opt == Opt::PH;
        // The word /uh goes in now and is replaced below once the name is decoded. /ph is held
        // back, because "/p" and "-" take its place.
        if (!password) append(w);
        v = Next();
        std::string hex;
        if (password) {
          auto it = m_secrets.find(m_lastIndex);
          if (v && it != m_secrets.end()) hex = it->second;
        } else if (v) {
          hex = v;
        }
        // The limits apply to the hexadecimal text, so 260 digits allow at most 130 decoded bytes.
        if (!TextValue(hex.c_str())) {
          if (password) append(w);
          wrongValue();
          break;
        }
        std::string decoded;
        if (!HexToBytes(hex, &decoded)) {
          if (password) append(w);
          m_result = CTRL_NOT_REACHED;
          break;
        }
        if (password) {
          append("/p");
          append("-");
          o->password = decoded;
          o->havePassword = true;
        } else {
          // The last element is the "/uh" appended above. "/uh 626f62" thus reaches the client as
          // "/u" and "bob".
          o->clientArgs.back() = "/u";
          append(decoded.c_str());
        }
        if (!decoded.empty()) WipeBuffer(decoded.data(), decoded.size());
        if (password && !hex.empty()) WipeBuffer(hex.data(), hex.size());
        break;
      }
      case Opt::LP:
      case Opt::V:
      case Opt::T:
      // Switches without a value, handed to the client as they were typed.
      case Opt::Q: append(w); break;
      case Opt::M:
        // The value is taken even after an error; left in place, it would be read as the next
        // option word. /n and /f below do the same.
        v = Next();
        if (o->error) break;
        append(w);
        if (v && (SameNoCase(v, "simple") || SameNoCase(v, "advanced"))) append(v);
        else wrongValue();
        break;
      case Opt::S:
        append(w);
        v = Next();
        if (TextValue(v)) {
          // The session also stays in o, and its presence makes CmdStart send requests to that
          // client instead of launching one.
          append(v);
          o->session = true;
          o->sessionId = v;
        } else {
          wrongValue();
        }
        break;
      case Opt::N:
        v = Next();
        if (o->error) break;
        append(w);
        if (NameValue(v)) {
          append(v);
          o->selectors.push_back({v, std::string()});
        } else {
          wrongValue();
        }
        break;
      case Opt::F:
        v = Next();
        if (o->error) break;
        append(w);
        if (IdValue(v)) {
          append(v);
          o->selectors.push_back({std::string(), v});
        } else {
          wrongValue();
        }
        break;
      default: o->error = true; break;
    }
  }
  if (o->error) {
    ConsolePrint("%s", title);
    // CTRL_WRONG_VALUE selects the first message; other errors end as CTRL_BAD_PARAMETER, whatever
    // m_result held before.
    if (m_result == CTRL_WRONG_VALUE) {
      ConsolePrint("Error: Wrong value!\n");
    } else {
      ConsolePrint("Error: Unknown parameter!\n");
      m_result = CTRL_BAD_PARAMETER;
    }
    return false;
  }
  return true;
}

// ---- the commands ------------------------------------------------------------------------

void CControlProgram::Restart(pid_t clientPid) {
  ConsolePrint("Restarting Vardle Client...\n");
  std::string empty;
  // The window to close is the one OnSessionStatus noted when its state called for a restart.
  std::vector<std::uint8_t> request = EncodeSmallRequest(STOP_CMD_EXIT, 0, m_clientWindow, &empty);
  if (!SendRequest(m_clientWindow, IPC_STOP_ASK, request, 10000)) FailedSend(m_clientWindow);
  m_restartNeeded = false;
  q9proc::ProcessHandle process;
  if (!process.Open(clientPid)) return;  // not waited for
  // Waits up to 10 seconds for the process to end, so that a new client is not started beside one
  // that is still closing. After that CmdStart carries on, with the message below as a hint.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
  while (!process.Ended() && std::chrono::steady_clock::now() < end) q9msg::WaitDispatching(0, nullptr, 50);
  if (!process.Ended()) ConsolePrint("Vardle Client did not close promptly. Please retry.\n");
}

// Works in one of two ways. Without /s it launches a client, broadcasts the start message and
// waits for the logon's outcome; with /s it sends favourite requests to a client that already has
// that session.
std::uint32_t CControlProgram::CmdStart() {
  if (m_args.size() >= 2 && (std::strcmp(m_args[1], "/?") == 0 || SameNoCase(m_args[1], "/help"))) {
    ConsolePrint("%s", kArgumentsTitle);
    PrintLines(kStartHelp);
    return m_result;
  }
  pid_t clientPid = 0;
  if (FindClientProcessId(GetClientStartCommand(), &clientPid)) {
    // The replies run OnSessionStatus during this call, so m_restartNeeded is settled when the
    // next line reads it.
    Broadcast(m_uVpnInfo, 3000);
    if (m_restartNeeded) Restart(clientPid);
  }
  const char* title = "\n START result:\n\n";
  ConsolePrint("%s", title);
  Options o;
  if (!OptionLoop("-start", title, &o)) return m_result;
  if (!o.session) {
    if (StartClient(o.clientArgs, o.havePassword ? &o.password : nullptr) != 0) {
      ConsolePrint("\n Start Vardle Client failed.\n");
      m_result = CTRL_NOT_REACHED;
      return m_result;
    }
    // With the wait that follows, the new client gets up to 10 seconds to publish a window.
    PauseDispatching(1000);
    // A client still starting has no window yet, and the broadcast would pass
    // it by: it gets the rest of the start wait's span to publish one.
    AwaitClientWindow(9000);
    if (!Broadcast(m_uVpnStart, 5000)) {
      ConsolePrint("Error:Can not start the Vardle Client instance:\n\n");
      m_result = CTRL_NOT_REACHED;
      return m_result;
    }
    // The outcome may have come during the broadcast, and then there is nothing to wait for.
    // Otherwise the wait lasts about 10 seconds, and running out of time gives CTRL_DEFAULT.
    if (!m_startWaitDone && !Wait(100, &m_startWaitDone)) m_result = CTRL_DEFAULT;
    // A logon that has not ended within the wait: its session id, to ask about it later.
    if (m_startedId) ReportStarted(m_startedId);
    return m_result;
  }
  DWORD session = SessionNumber(o.sessionId);
  // Set in advance, so that the wait after the sends is skipped.
  if (m_nonBlocking) m_favoriteWaitDone = true;
  auto send = [&](std::vector<std::uint8_t> record) {
    if (!SendRequest(session, IPC_START_ASK, record, 8000)) {
      FailedSend(session);
      // No reply will follow a request that was not delivered, so there is no point in waiting for
      // one.
      m_favoriteWaitDone = true;
    }
  };
  // /s without a favourite still sends one request, with favourite id 0 and no name.
  if (o.selectors.empty()) send(EncodeStartRequest(START_BY_ID, 0, session, nullptr));
  for (const FavoriteSelector& s : o.selectors) {
    std::string empty;
    // An accepted name begins with '/' and so is not empty, which makes the test enough to tell a
    // name from an id.
    if (!s.name.empty()) send(EncodeStartRequest(START_BY_NAME, 0, session, &s.name));
    else send(EncodeStartRequest(START_BY_ID, static_cast<std::uint32_t>(std::atoi(s.id.c_str())), session, &empty));
  }
  // About 15 seconds at most for the favourites. One final reply ends the wait, even when several
  // requests were sent.
  if (!m_favoriteWaitDone) Wait(150, &m_favoriteWaitDone);
  return m_result;
}

// Without options it asks the published clients for their state and counts the answers; with /s it
// asks that one client for details, narrowed by /n or /f.
std::uint32_t CControlProgram::CmdInfo() {
  // The result that remains if the request is delivered but no reply comes to replace it.
  m_result = CTRL_WRONG_FAVORITE;
  const char* title = "\n INFO result:\n\n";
  if (m_args.size() < 2) {
    ConsolePrint("%s", title);
    m_result = CTRL_SUCCESS;
    Broadcast(m_uVpnInfo, 3000);
    // Replies that came after the broadcast returned.
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    if (m_sessionLines == 0) ConsolePrint("\nThere is no active session!\n");
    else ConsolePrint("\nThere is %d active session(s)!\n", m_sessionLines);
    m_result = CTRL_SUCCESS;
    return m_result;
  }
  if (std::strcmp(m_args[1], "/?") == 0) {
    ConsolePrint("%s", kArgumentsTitle);
    PrintLines(kInfoHelp);
    return m_result;
  }
  Options o;
  if (!OptionLoop("-info", title, &o)) return m_result;
  if (!o.session) return m_result;
  DWORD session = SessionNumber(o.sessionId);
  // A name takes precedence over an id, and an id over the plain session request. The id is still
  // put in the request when a name is given.
  std::uint32_t flags = !o.infoFavoriteName.empty() ? 16u : !o.infoFavoriteId.empty() ? 3u : 1u;
  std::uint32_t favoriteId = static_cast<std::uint32_t>(std::atoi(o.infoFavoriteId.c_str()));
  // Gives OnInfoLine the favourite's number for reply lines that carry no id of their own.
  m_runningFavorite = favoriteId;
  std::vector<std::uint8_t> request =
      EncodeSmallRequest(flags, favoriteId, session, o.infoFavoriteName.empty() ? nullptr : &o.infoFavoriteName);
  // Printed before the request goes out, because the replies are printed while the send is still
  // running.
  ConsolePrint("%s", title);
  if (!SendRequest(session, IPC_INFO_ASK, request, 3000)) FailedSend(session);
  return m_result;
}

std::uint32_t CControlProgram::CmdStop() {
  if (m_args.size() < 2 || std::strcmp(m_args[1], "/?") == 0) {
    ConsolePrint("%s", kArgumentsTitle);
    PrintLines(kStopHelp);
    // A bare -stop is a mistake and returns 512; asking for help returns 16.
    m_result = m_args.size() < 2 ? CTRL_BAD_PARAMETER : CTRL_DEFAULT;
    return m_result;
  }
  const char* title = "\n STOP result:\n\n";
  Options o;
  if (!OptionLoop("-stop", title, &o)) return m_result;
  // Printed after the options have been read, since OptionLoop prints the same title itself when
  // it reports an error.
  ConsolePrint("%s", title);
  if (!o.session) return m_result;
  DWORD session = SessionNumber(o.sessionId);
  // /l decides first. Without it, a command line ending in /s asks the client to exit, and one
  // ending in /f or /n sends flag 1 with that favourite.
  std::uint32_t flags = o.logout ? STOP_CMD_LOGOUT : o.sessionLast ? STOP_CMD_EXIT : 1u;
  auto send = [&](std::uint32_t favoriteId, const std::string& text) {
    std::vector<std::uint8_t> request = EncodeSmallRequest(flags, favoriteId, session, &text);
    if (!SendRequest(session, IPC_STOP_ASK, request, 10000)) FailedSend(session);
  };
  if (o.selectors.empty()) send(0, std::string());
  for (const FavoriteSelector& s : o.selectors)
    send(static_cast<std::uint32_t>(std::atoi(s.id.c_str())), s.name);
  return m_result;
}

std::uint32_t CControlProgram::CmdProfile() {
  m_result = CTRL_SUCCESS;
  if (m_args.size() >= 2 && std::strcmp(m_args[1], "/?") == 0) {
    ConsolePrint("%s", kArgumentsTitle);
    ConsolePrint("%s", kProfileHelp);
    m_result = CTRL_BAD_PARAMETER;
    return m_result;
  }
  const char* title = "\n PROFILE result:\n\n";
  Options o;
  if (!OptionLoop("-profile", title, &o)) return m_result;
  ConsolePrint("%s", title);
  // The function writes straight to m_result, so a failure's result word is returned along with
  // the message.
  if (!PrintProfileServers(o.profilePath, false, &m_result)) ConsolePrint("\nError: Profile wrong path!\n");
  return m_result;
}

// The order matters: passwords leave argv first, then the lock is taken, and the window is
// published only under the lock. The command runs last, when replies have somewhere to go.
std::uint32_t CControlProgram::Run(int argc, char** argv) {
  // The program name is left out, so m_args[0] is the command, and the indexes in m_secrets count
  // from there.
  for (int i = 1; i < argc; ++i) m_args.push_back(argv[i]);
  TakeSecrets(argc, argv);
  // Registering the same name gives the same message number in every program of the session, so
  // the client and this program agree without a fixed constant.
  m_uVpnStart = RegisterWindowMessageA(kMsgVpnStart);
  m_uVpnInfo = RegisterWindowMessageA(kMsgVpnInfo);
  m_uVpnSession = RegisterWindowMessageA(kMsgVpnSession);

  // One control program of the user at a time: its window takes the replies
  // that the clients address by title. The lock goes with the process, so
  // the window of one that died is taken over.
  std::string folder = win::RuntimeFolder();
  if (!folder.empty()) {
    std::string lockPath = folder + "/Solictl.lock";
    // O_NOFOLLOW refuses a symbolic link in the file's place, and 0600 keeps the file to the user.
    // The file may remain after the program ends; what counts is the lock on it.
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // LOCK_NB makes a second control program give up at once with ERROR_ALREADY_EXISTS instead of
  // waiting for the first.
  if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    DWORD error = m_lockFd < 0 ? static_cast<DWORD>(Win32FromErrno(errno)) : ERROR_ALREADY_EXISTS;
    ConsolePrint("Error code - %d", static_cast<int>(error));
    return CTRL_NOT_REACHED;
  }
  m_hWnd = CreateMessageWindow(ControlWndProc, this);
  // The id serves as the sender in requests and lets Broadcast and AwaitClientWindow leave out
  // this program's own window. 0 means that there is no window or that publishing it failed.
  m_self = m_hWnd ? m_published.Publish(m_hWnd, kControlWindowTitle) : 0;
  if (!m_self) {
    ConsolePrint("Error code - %d", static_cast<int>(GetLastError()));
    return CTRL_NOT_REACHED;
  }

  m_result = CTRL_DEFAULT;
  m_startWaitDone = false;
  m_favoriteWaitDone = false;
  if (m_args.empty()) {
    PrintUsage();
    return m_result = CTRL_BAD_PARAMETER;
  }
  ConsolePrint("%s", kArgumentsTitle);
  const char* command = m_args[0];
  // Puts the parser after the command word, ready for OptionLoop.
  m_pos = 1;
  // The command word in any case: -START, -Info.
  if (SameNoCase(command, "-start")) return CmdStart();
  if (SameNoCase(command, "-info")) return CmdInfo();
  if (SameNoCase(command, "-stop")) return CmdStop();
  if (SameNoCase(command, "-profile")) return CmdProfile();
  PrintUsage();
  return m_result = CTRL_BAD_PARAMETER;
}

}  // namespace solictl
