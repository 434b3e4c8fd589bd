// The toolkit's own lines (wxWidgets' log, GLib's and GTK's messages) go to
// the program's log, never to the standard error of whoever started the
// program: a control program's terminal, a browser, a desktop session's
// journal. Debug lines only when G_MESSAGES_DEBUG asks for them.
#pragma once

namespace q9log {

// Called once by each program on wxWidgets, before the toolkit starts (GLib
// takes its writer only once). Lines met before the program has a log take
// GLib's own writer.
void RouteToolkitLog();

// wxWidgets' lines to the program's log again: at the end of its start
// wxWidgets drops the log it was given before, and would write to the
// standard error. A program that starts wxWidgets itself calls this from its
// application's OnInit.
void RouteWxLog();

}  // namespace q9log
