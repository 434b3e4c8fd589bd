/*
 * Runs command-line network tools and turns their output into text for display.
 * GetProcessOutputAsString starts a tool with its output on a pipe and reads blocks until the
 * output ends or the deadline passes. CStreamDecoder converts each block to UTF-16, holding back a
 * UTF-8 character cut by a block boundary, so Finish has to follow the last Feed. The Build
 * functions convert the result to UTF-8 and assemble the final text.
 */
#include "DetailsHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "m_log.h"
#include "process/process.h"
#include "win/codepage.h"

unsigned ConsoleOutputCodePage(unsigned ansiCodePage, unsigned oemCodePage) {
  return ansiCodePage == 1251 ? oemCodePage : ansiCodePage;
}

namespace {

// The placeholders for the current ANSI, OEM and thread code pages are treated as UTF-8 too, so
// their streams also get the split-character handling.
bool IsUtf8(unsigned codePage) { return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP; }

// Where the last UTF-8 character of the text starts when it is not complete; the size otherwise.
std::size_t CompleteUtf8Prefix(const std::string& text) {
  const std::size_t size = text.size();
  // A character is at most four bytes: look at the last three for a lead byte.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    unsigned char c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells the character's length. For 61 E2 82, the lead E2 is found at back = 2
    // but needs 3 bytes, so the result is 1 and the last two bytes wait for more input.
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? size - back : size;
  }
  // Three continuation bytes in a row can only end a four-byte character or malformed text;
  // neither gains from waiting.
  return size;
}

void AppendDecoded(unsigned codePage, const char* data, std::size_t size, CStringW& out) {
  if (size == 0) return;
  const int length = static_cast<int>(size);
  // The first call only measures, the second fills the buffer. If either fails, this piece of
  // output is dropped and out stays as it was.
  int n = MultiByteToWideChar(codePage, 0, data, length, nullptr, 0);
  if (n <= 0) return;
  std::u16string wide(static_cast<std::size_t>(n), u'\0');
  n = MultiByteToWideChar(codePage, 0, data, length, wide.data(), n);
  if (n > 0) out += CStringW(std::u16string_view(wide.data(), static_cast<std::size_t>(n)));
}

}  // namespace

void CStreamDecoder::Feed(const char* data, std::size_t size, CStringW& out) {
  m_pending.append(data, size);
  const std::size_t whole = IsUtf8(m_codePage) ? CompleteUtf8Prefix(m_pending) : m_pending.size();
  AppendDecoded(m_codePage, m_pending.data(), whole, out);
  m_pending.erase(0, whole);
}

void CStreamDecoder::Finish(CStringW& out) {
  // Whatever is still held back is an unfinished character that no later block will complete, so
  // it goes to the converter as it is.
  AppendDecoded(m_codePage, m_pending.data(), m_pending.size(), out);
  m_pending.clear();
}

bool CDetailsHelper::GetProcessOutputAsString(const std::vector<std::string>& args, CStringW& output,
                                              std::chrono::milliseconds deadline) {
  static const char* kWhere = "CDetailsHelper::GetProcessOutputAsString";
  output.Empty();
  if (args.empty() || args[0].empty()) {
    Q9LOG_ERROR(kWhere, "Invalid parameter");
    return false;
  }
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Q9LOG_ERRORF(kWhere, "%1, %2", "CreatePipe failed", static_cast<unsigned>(errno));
    return false;
  }
  q9proc::StartOptions options;
  options.searchPath = true;
  // With empty input, a tool that tries to read gets end of file at once instead of waiting for
  // someone to type.
  options.inputFile = "/dev/null";
  options.outputFd = fds[1];
  options.closeOtherDescriptors = true;
  q9proc::Process tool;
  const int error = tool.Start(args, options);
  // Only the tool holds the write end now, so the read end ends when it closes its output.
  ::close(fds[1]);
  if (error != 0) {
    CString line;
    for (const std::string& a : args) line += (line.IsEmpty() ? "" : " ") + CString(a.c_str());
    Q9LOG_ERRORF(kWhere, "%1, %2", "Can not create process", line);
    ::close(fds[0]);
    return false;
  }
  const unsigned codePage = ConsoleOutputCodePage(CP_UTF8, CP_UTF8);
  Q9LOG_DETAILF(kWhere, "ANSI code page: %1", codePage);
  CStreamDecoder decoder(codePage);
  std::string block(kBlockSize, '\0');
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool stopped = false;
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout, which would make
    // the loop spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stopped = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(fds[0], block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output and a negative count a read error; both end the loop without
    // marking the tool as stopped, so it is not killed.
    if (n <= 0) break;
    decoder.Feed(block.data(), static_cast<std::size_t>(n), output);
  }
  decoder.Finish(output);
  ::close(fds[0]);
  if (stopped) {
    Q9LOG_WARNF(kWhere, "%1, %2", "The tool did not end in time and was stopped", args[0].c_str());
    tool.Signal(SIGKILL);
  }
  // Reaped now when it has ended, else in the background when it does.
  tool.Wait(std::chrono::milliseconds(0));
  // True means the tool was started, not that it succeeded: its exit status is not looked at, and
  // after a timeout output holds what had arrived by then.
  return true;
}

// Each command is an argument list rather than a shell line, so no quoting is needed. The bare
// name "ip" relies on the searchPath option.
std::vector<std::string> RoutingTableCommand() { return {"ip", "route", "show"}; }
std::vector<std::string> RoutingTableCommand6() { return {"ip", "-6", "route", "show"}; }
std::vector<std::string> IPConfigCommand() { return {"ip", "addr", "show"}; }

namespace {

bool AppendToolText(const std::vector<std::string>& command, CString& text) {
  CStringW wide;
  bool ok = CDetailsHelper::GetProcessOutputAsString(command, wide);
  text += CString(WideToUtf8(wide.GetString()).c_str());
  return ok;
}

}  // namespace

bool BuildRoutingTableText(CString& text) {
  text.Empty();
  bool ok = AppendToolText(RoutingTableCommand(), text);
  // Ends an unfinished last line first, so that the newline added next always leaves a blank line
  // between the IPv4 and IPv6 routes.
  if (!text.IsEmpty() && text[text.GetLength() - 1] != '\n') text += "\n";
  text += "\n";
  AppendToolText(RoutingTableCommand6(), text);
  // Only the IPv4 command decides the result; if the IPv6 one cannot be started, its part is
  // simply empty.
  return ok;
}

bool BuildIPConfigText(CString& text) {
  text.Empty();
  bool ok = AppendToolText(IPConfigCommand(), text);
  // Collapses doubled carriage returns, so "\r\r\n" becomes "\r\n" and does not show as an extra
  // line break.
  if (ok) text.Replace("\r\r", "\r");
  return ok;
}
