// Colour and link statics: CXColorStatic (own text and background colours,
// font, icon, tooltip, and a transparent mode showing the parent's picture),
// CXColorStaticLink (a hyperlink: hover and visited colours, the hand cursor,
// keyboard activation, a command to its notify window), CMyStatic (a header band).
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

#include <string>

#include "ctl_defs.h"

class CXColorStatic : public wxControl {
 public:
  CXColorStatic() = default;
  CXColorStatic(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, std::uint32_t style = 0, bool transparent = false);
  bool Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, std::uint32_t style = 0, bool transparent = false);

  void SetFont(const char* face, int points, bool redraw);
  void SetLogFont(const wxFont& font, bool redraw);
  void SetBold();
  // WM_SETFONT; without a font the current one stays.
  virtual void SetFontFromHandle(const wxFont* font);
  void SetBackgroundColor(bool redraw);
  void SetToolTipText(const std::string& text);
  bool CalcTextRect(wxRect& rect);
  // WM_SETTEXT: the same text again repaints nothing.
  void SetText(const std::string& text);
  unsigned GetDrawTextFormat() const;
  virtual void PaintTo(wxDC& dc);

  COLORREF m_crText;
  COLORREF m_crBackground;
  wxBitmap m_icon;
  const wxBitmap* m_pBackground = nullptr;  // a picture of the parent's client area (transparent mode)

 protected:
  wxFont m_font;
  bool m_bold = false, m_boldForced = false;
  std::uint32_t m_creationStyle = 0;
  bool m_transparent = false;
};

class CXColorStaticLink : public CXColorStatic {
 public:
  explicit CXColorStaticLink(bool openAddress = false);
  bool Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, std::uint32_t style = 0, bool transparent = false);

  std::string m_address;
  COLORREF m_crNormal = q9ctl::RGB(0, 0, 255);
  COLORREF m_crHover = q9ctl::RGB(9, 120, 255);
  static constexpr COLORREF kVisited = q9ctl::RGB(128, 0, 128);
  wxEvtHandler* m_pNotify = nullptr;
  bool m_bOpenAddress;

  void Activate();
  void PaintTo(wxDC& dc) override;
  bool AcceptsFocus() const override { return true; }
};

class CMyStatic : public wxControl {
 public:
  CMyStatic() = default;
  bool Create(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
  std::string m_text;
  int m_nFormat = 16;
  void PaintTo(wxDC& dc);
};
