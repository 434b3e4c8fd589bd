// A static control showing its text as a small subset of HTML, word-wrapped
// at its width, with links that open web addresses or send registered
// application commands.
#pragma once

#include <wx/control.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <string>
#include <vector>

#include "ctl_html.h"

struct XHTMLSTATIC_APP_COMMAND {
  wxWindow* hwnd;
  int message;
  long wParam;
  std::string command;
};

class CXHTMLStatic : public wxControl {
 public:
  CXHTMLStatic() = default;
  CXHTMLStatic(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, bool transparent = false);
  ~CXHTMLStatic() override;
  bool Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, bool transparent = false);

  void SetWindowText(const std::string& text);
  void Reset();
  virtual COLORREF SetBkColorByName(const std::string& name);
  virtual COLORREF SetBkColor(COLORREF colour);
  virtual COLORREF SetTextColorByName(const std::string& name);
  virtual COLORREF SetTextColor(COLORREF colour);
  void SetAppCommands(const XHTMLSTATIC_APP_COMMAND* entries, int count);
  // Lays the text out at the width (0: the client width) without drawing; answers the line count.
  int MeasureText(int width, wxRect* rect);
  virtual void Render(wxDC& dc, bool measure, int measureWidth = 0);
  bool GotoURL(const std::string& address);
  void SetWindowFont(const wxFont& font) { m_font = font; }
  const std::vector<q9ctl::HtmlHotArea>& HotAreas() const { return m_hot; }
  void PaintTo(wxDC& dc) { Render(dc, false); }

 private:
  void OnTimerEvent(wxTimerEvent&);
  COLORREF m_crText = 0, m_crBackground = 0;
  wxFont m_font;
  bool m_transparent = false;
  std::string m_text;
  std::vector<q9ctl::HtmlHotArea> m_hot;
  struct Command {
    wxWeakRef<wxWindow> window;
    int message;
    long wParam;
    std::string name;
  };
  std::vector<Command> m_commands;
  wxTimer m_timer;
  bool m_overLink = false;
  wxRect m_measured;
  int m_lines = 0;
};
