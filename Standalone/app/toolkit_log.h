// The toolkit's own lines (wxWidgets' log, GLib's and GTK's messages) go to
// the client's log, never to the standard error of whoever started the
// client: a control program's terminal, a desktop session's journal.
#pragma once

// Called once, before the toolkit starts (GLib takes its writer only once).
void RouteToolkitLog();
