// Dialogs drawn with wxWidgets on GTK 3.
#pragma once

namespace q9dlg {

// Installs the wxWidgets backend. Dialogs are then shown on the GUI thread:
// the thread of a running wxWidgets application, or else the thread that shows
// the first dialog (wxWidgets is started there). Dialogs asked for on another
// thread fail with ERROR_INVALID_THREAD_ID. The message layer's queue of the
// GUI thread is pumped by the wxWidgets loop meanwhile.
void UseWxWidgets();

// Whether a display could be opened (starts wxWidgets on the calling thread
// when nobody has yet).
bool WxAvailable();

}  // namespace q9dlg
