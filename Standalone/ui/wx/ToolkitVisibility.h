// Top-level windows whose shown mark in wx follows the toolkit.
#pragma once

class wxWindow;

namespace q9ui {

// wxGTK marks a top-level window shown on every map event, also on one of an
// earlier showing that arrives after the window was hidden again: the window
// stays hidden while wx counts it shown, and its next Show does nothing (a
// tray panel or a main window that never comes back). From then on the mark
// follows the toolkit's visibility after each map event.
void FollowToolkitVisibility(wxWindow* topLevel);

}  // namespace q9ui
