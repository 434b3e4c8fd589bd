// What the main window and the tray panel draw alike: the mode buttons'
// faces and the banner's secondary text colour.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>

// A mode button's face at SIZE: 0 normal, 1 pressed (the checked mode), 2 hot.
wxBitmap ModeButtonFace(int kind, const wxSize& size);

// The banner's secondary text (the server line), per channel
// truncate(0.7 x banner text + 0.3 x banner colour).
wxColour BannerSecondaryColour(const wxColour& text, const wxColour& banner);
