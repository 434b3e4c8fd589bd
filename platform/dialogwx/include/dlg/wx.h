// Dialogs drawn with wxWidgets on GTK 3.
#pragma once

namespace q9dlg {

// Installs the wxWidgets backend. Dialogs are shown on the GUI thread: the
// thread of a running wxWidgets application, or else the thread that shows
// the first dialog (wxWidgets is started there). A dialog asked for on another
// thread runs on the GUI thread while that thread runs its loop, the asking
// thread waiting; when it does not, the dialog fails with
// ERROR_INVALID_THREAD_ID. The message layer's queue of the GUI thread is
// pumped by the wxWidgets loop.
void UseWxWidgets();

// Whether a display could be opened (starts wxWidgets on the calling thread
// when nobody has yet).
bool WxAvailable();

// For a program without an application object of its own: runs the GUI
// thread's loop until ExitWxLoop (callable from any thread).
void RunWxLoop();
void ExitWxLoop();
bool WxLoopRunning();

}  // namespace q9dlg
