// A group box whose caption band the client paints in the visual style's
// group-box text colour and its own font, over the dialog's background (or a
// picture of the parent), with an optional icon before or after the text.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

#include "ctl_defs.h"

class CXGroupBox : public wxControl {
 public:
  CXGroupBox() = default;
  CXGroupBox(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
             const wxSize& size = wxDefaultSize);
  bool Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize);

  // WM_SETFONT: the caption uses a copy of the font, measured anew and redrawn at once;
  // without a font the current one stays.
  void OnSetFont(const wxFont* font);
  void PaintTo(wxDC& dc);

  COLORREF m_crText;
  COLORREF m_crBackground;
  int m_nHorzOffset = 6, m_nVertOffset = 0, m_nIconGap = 8;
  wxBitmap m_icon;
  int m_nIconSize = 0;
  bool m_bGreyWhenDisabled = true;
  int m_nCaptionStyle = 0, m_nOrder = 0, m_nAlignment = 0;
  const wxBitmap* m_pBackground = nullptr;  // a picture of the parent's client area

 private:
  const wxBitmap& Icon();
  wxFont m_captionFont;
  int m_textWidth = 0, m_textHeight = 0;
  wxBitmap m_greyIcon;
};
