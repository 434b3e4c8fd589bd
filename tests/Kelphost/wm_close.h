// What a window manager's close button does to a window of another program.
#pragma once

namespace q9test {

// Sends the window WM_DELETE_WINDOW (WM_PROTOCOLS) on the display of
// $DISPLAY; false when the display or the send failed.
bool AskWindowToClose(unsigned long window);

}  // namespace q9test
