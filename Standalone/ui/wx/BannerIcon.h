// Icon 226, the default banner icon: a ring with a keyhole. The main window
// draws it in its banner's colours; the about box shows it on its own.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>

class wxGraphicsContext;

// The banner's colours when the profile gives none.
inline const wxColour kDefaultBanner(115, 132, 149), kDefaultBannerText(255, 255, 255);

// The ring in TEXT over a disc darker than BANNER, the keyhole in TEXT, in R.
void DrawDefaultBannerIcon(wxGraphicsContext& gc, const wxRect& r, const wxColour& text, const wxColour& banner);

// The icon in the default banner colours at SIZE by SIZE, clear around the ring.
wxBitmap DefaultBannerIconBitmap(int size);
