// The owner-drawn buttons: CButtonVE2 (text), CButtonVE2_BackgroundImage (a
// face of three pictures with text over it), CButtonVE2_Image (an image per
// state beside, above or below the text, with an optional drop shadow),
// CButtonVE2_Menu (drops a popup menu) and CButtonVE2_Task (a large button
// with a title line). They paint through an off-screen bitmap, in the themed
// look (wxRendererNative) or the classic one, with fades and a pulse.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <set>
#include <string>
#include <vector>

#include "ctl_button_logic.h"
#include "ctl_resources.h"

class CButtonVE2 : public wxControl, public q9ctl::ButtonLogic {
 public:
  CButtonVE2();
  CButtonVE2(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
             const wxSize& size = wxDefaultSize, std::uint32_t style = 0);
  ~CButtonVE2() override;
  bool Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, std::uint32_t style = 0);

  // Public settings.
  int m_nTextMarginH = 0, m_nTextMarginV = 0;
  wxEvtHandler* m_pNotifyTarget = nullptr;  // null: the parent
  bool m_bUseOwnBackground = false;
  COLORREF m_crBackground;

  // WM_SETFONT: the font for the next paint (no repaint); without a font the current one stays.
  void OnSetFont(const wxFont* font, bool redraw = false);
  const wxFont& ButtonFont() const { return m_font; }
  // BM_SETSTYLE, BM_SETCHECK, BM_GETCHECK.
  void SetDefault(bool isDefaultButton) { SetButtonStyle(isDefaultButton ? q9ctl::BS_DEFPUSHBUTTON : 0); }
  // The whole look into a device context at (0, 0) (what a paint copies to the window).
  void PaintTo(wxDC& dc);
  bool AcceptsFocus() const override { return IsEnabled(); }
  // WM_ENABLE: repaints.
  bool Enable(bool enable = true) override;

 protected:
  struct Ctx {
    bool themed;
    unsigned uiState;
    wxRect client, content;
    bool enabled;
  };
  virtual q9ctl::Size MeasureText(wxDC& dc, const std::string& text, const wxRect& rect, unsigned flags);
  virtual void DrawButtonText(wxDC& dc, const Ctx& c, wxRect textRect, unsigned flags, const std::string& text,
                              bool ownColour);
  virtual void DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags);
  virtual void DrawThemedBackground(wxDC& dc, int state, const wxRect& rect, wxRect* content);
  virtual void DrawFocus(wxDC& dc, const wxRect& rect);
  void DrawGradientFrame(wxDC& dc, const wxRect& rect, wxRect* content, COLORREF top, COLORREF bottom, COLORREF frame);
  virtual void DrawTransition(wxDC& dc, int state, const wxRect& rect, const wxRect& content);
  virtual void DrawClassicBackground(wxDC& dc, bool focused, unsigned frameFlags, const wxRect& rect, wxRect* content);

  std::string Text() const { return GetLabel().ToStdString(wxConvUTF8); }
  std::uint32_t m_style = 0;
  COLORREF ParentBackground() const;
  void FillBackground(wxDC& dc, const wxRect& rect);

  // ButtonLogic's host.
  void HostSetFocus() override;
  void HostCapture(bool on) override;
  void HostRepaint() override;
  void HostInvalidate() override { Refresh(false); }
  bool HostCursorOver() override;
  bool HostSpaceDown() override;
  void HostNotify(int code, bool toTarget) override;
  void HostHotItem(int flags) override;

  wxFont m_font;
  wxBitmap m_previousLook;
  wxTimer m_timer, m_hoverTimer;
  std::set<int> m_keysDown;

 private:
  void Init();
  void OnMouse(wxMouseEvent&);
  void OnKey(wxKeyEvent&);
  void OnFocus(wxFocusEvent&);
  void OnTimerEvent(wxTimerEvent&);
  void OnCaptureLost(wxMouseCaptureLostEvent&);
};

class CButtonVE2_BackgroundImage : public CButtonVE2 {
 public:
  using CButtonVE2::CButtonVE2;
  // Loads the three face pictures (normal, pressed, hot) from bitmap resources of the module.
  bool LoadImages(const q9ctl::ResourceModule& module, int normalId, int pressedId, int hotId);
  bool SetImages(const wxBitmap& normal, const wxBitmap& pressed, const wxBitmap& hot);

  COLORREF m_crNormalText = 0, m_crPressedText = 0, m_crFocusedNormalText = 0, m_crFocusedPressedText = 0;
  bool m_bUseNormalText = false, m_bUsePressedText = false, m_bUseFocusedColours = false;
  const wxBitmap* m_pParentBackground = nullptr;  // a picture of the parent's client area

 protected:
  virtual void DrawFaceImage(wxDC& dc, const wxRect& rect, const wxRect& content);
  void DrawThemedBackground(wxDC& dc, int state, const wxRect& rect, wxRect* content) override;
  void DrawClassicBackground(wxDC& dc, bool focused, unsigned frameFlags, const wxRect& rect, wxRect* content) override;
  void DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) override;
  void DrawFocus(wxDC&, const wxRect&) override {}
  std::vector<wxBitmap> m_images;
};

class CButtonVE2_Image : public CButtonVE2 {
 public:
  CButtonVE2_Image() = default;
  CButtonVE2_Image(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, std::uint32_t style = 0)
      : CButtonVE2(parent, id, text, pos, size, style) {}

  COLORREF m_crTransparent = q9ctl::RGB(255, 255, 255);  // kNoColour: the picture's top-left pixel
  bool m_bDropShadow = false;
  wxBitmap m_bmpNormal, m_icoNormal, m_bmpHot, m_bmpPressed, m_icoHot, m_icoPressed, m_bmpDisabled, m_icoDisabled;
  int m_nImagePosition = q9ctl::kImageLeft;
  int m_nImageAlignment = 1024;
  int m_nImageGapH = 8, m_nImageGapV = 1;

 protected:
  void DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) override;
};

class CButtonVE2_Menu : public CButtonVE2 {
 public:
  CButtonVE2_Menu() { menuMode = true; }
  CButtonVE2_Menu(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, std::uint32_t style = 0)
      : CButtonVE2(parent, id, text, pos, size, style) {
    menuMode = true;
  }
  std::vector<std::string> m_itemTexts;
  std::vector<std::uint16_t> m_itemIds;
  const wxMenu* m_pMenuResource = nullptr;  // its items start the popup
  // Copies the menu's string items (appending); false for no menu or an empty one.
  bool SetMenu(const wxMenu* menu);

 protected:
  void DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) override;
  virtual void DrawArrow(wxDC& dc, int left, int top, int right, int bottom, COLORREF colour);
  virtual void UpdateMenuItems(wxMenu& menu);
  void HostTrackMenu() override;
  bool HostLeftButtonDown() override;
  bool HostEnterDown() override;
};

class CButtonVE2_Task : public CButtonVE2_Image {
 public:
  CButtonVE2_Task();
  CButtonVE2_Task(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, std::uint32_t style = 0);

  wxFont m_titleFont;
  const wxFont* m_pCustomTitleFont = nullptr;
  COLORREF m_crTitleText = 0;
  COLORREF m_crGradientTop = q9ctl::RGB(226, 231, 249);
  COLORREF m_crGradientBottom = q9ctl::RGB(226, 231, 249);  // the top colour until the owner sets it
  COLORREF m_crFrame = q9ctl::RGB(158, 201, 233);
  bool m_bGradientFrame = false;

 protected:
  const wxFont& GetLineFont(int line) const;
  q9ctl::Size MeasureText(wxDC& dc, const std::string& text, const wxRect& rect, unsigned flags) override;
  void DrawButtonText(wxDC& dc, const Ctx& c, wxRect textRect, unsigned flags, const std::string& text,
                      bool ownColour) override;
  void DrawThemedBackground(wxDC& dc, int state, const wxRect& rect, wxRect* content) override;
  void DrawClassicBackground(wxDC& dc, bool focused, unsigned frameFlags, const wxRect& rect, wxRect* content) override;

 private:
  void InitTask();
  void FramedLook(wxDC& dc, int state, const wxRect& rect, wxRect* content, bool classic, unsigned frameFlags);
};
