/*
 * Turns a failed wxWidgets assertion into one line of text and hands it to the current log or,
 * when there is none, to standard error, and after that to the watcher. The handler runs on the
 * asserting thread. The threads share the atomic watcher pointer, while each has its own re-entry
 * flag.
 */
#include "m_wxassert.h"

#include <wx/debug.h>
#include <wx/string.h>

#include <atomic>
#include <cstdio>

#include "m_log.h"

namespace q9log {
namespace {

std::atomic<WxAssertWatcher> g_watcher{nullptr};
// An assertion met while one is being logged is dropped, not logged in a loop.
thread_local bool t_inAssert = false;

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// After its last folder separator.
std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void OnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
              const wxString& message) {
  if (t_inAssert) return;
  t_inAssert = true;
  const std::string where = Utf8(file), func = Utf8(function);
  const std::string text = WxAssertionText(where, line, func, Utf8(condition), Utf8(message));
  if (IUErrorLog* log = Current()) {
    // A log at level 0 drops the line and nothing goes to standard error instead; the watcher
    // still gets the text.
    if (log->GetLogLevel() > 0) WriteLine(log, 1, where.c_str(), line, func.c_str(), text.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  if (WxAssertWatcher watcher = g_watcher.load()) watcher(text);
  t_inAssert = false;
}

}  // namespace

void RouteWxAssertions() { wxSetAssertHandler(&OnAssert); }

void WatchWxAssertions(WxAssertWatcher watcher) { g_watcher.store(watcher); }

// For "src/a.cpp", 12, "Run", "p" and "null p" the text is: wxWidgets assertion at a.cpp:12 in
// Run(): "p" failed: null p.
std::string WxAssertionText(const std::string& file, int line, const std::string& function,
                            const std::string& condition, const std::string& message) {
  std::string text = "wxWidgets assertion at " + BaseName(file) + ":" + std::to_string(line);
  if (!function.empty()) text += " in " + function + "()";
  text += ": \"" + condition + "\" failed";
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace q9log
