// The window class "Tavrel_GifPlayerWindow": plays an animated GIF from the
// program's resources (type "GIF", named by the window text) on the dialog colour.
#pragma once

#include <wx/timer.h>
#include <wx/window.h>

#include <memory>

#include "ctl_gif.h"
#include "ctl_resources.h"

class CGifPlayerWindow : public wxWindow, public q9ctl::IGifHost {
 public:
  static constexpr int kTimerId = 1423;
  CGifPlayerWindow() = default;
  CGifPlayerWindow(wxWindow* parent, int id, const std::string& name, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, const q9ctl::ResourceModule* module = nullptr);
  ~CGifPlayerWindow() override;
  bool Create(wxWindow* parent, int id, const std::string& name, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, const q9ctl::ResourceModule* module = nullptr);

  // WM_SETTEXT: a new picture replaces the current one.
  void SetLabel(const wxString& name) override;
  bool LoadFromResource(const q9ctl::ResourceModule& module, const std::string& name);
  void Start();  // 0x808
  void Stop();   // 0x809
  CGifDisplay* Display() { return m_display.get(); }
  void PaintTo(wxDC& dc);

  void GifResize(int width, int height) override;
  void GifInvalidate(bool erase) override { Refresh(erase); }
  void GifSetTimer(int ms) override { m_timer.StartOnce(std::max(ms, 10)); }
  void GifKillTimer() override { m_timer.Stop(); }

 private:
  const q9ctl::ResourceModule* m_module = nullptr;
  std::unique_ptr<CGifDisplay> m_display;
  wxTimer m_timer;
};
