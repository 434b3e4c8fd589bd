// wxWidgets' assertions in the programs of the suite: written to the log as
// one error line and never shown in a box, where a user could only stop the
// program or wait on it.
#pragma once

#include <string>

namespace q9log {

// Routes every later wxWidgets assertion of the process, of any thread, to
// the log the asserting thread writes to (standard error when it has none).
// Each program on wxWidgets calls it at its start; again does no harm.
void RouteWxAssertions();

// Called with the text of each routed assertion after it is logged (null:
// nobody); the GUI tests make it a failure. Any thread may call it.
using WxAssertWatcher = void (*)(const std::string& text);
void WatchWxAssertions(WxAssertWatcher watcher);

// The message of the line: where the assertion is, its condition and its text.
std::string WxAssertionText(const std::string& file, int line, const std::string& function,
                            const std::string& condition, const std::string& message);

}  // namespace q9log
