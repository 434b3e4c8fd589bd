#include "NotificationWnd.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gtk/gtk.h>
#include <wx/artprov.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/statbmp.h>
#include <wx/time.h>

#include <algorithm>
#include <cstdlib>

#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ToolkitVisibility.h"
#include "XHTMLStatic.h"
#include "ControlEvents.h"
#include "ctl_fonts.h"
#include "m_log.h"
#include "standalone_app_core.h"

HWND g_hTrayPanelWnd = nullptr;

using q9ctl::BindBufferedPaint;
using q9ctl::FromWx;
using q9ctl::RGB;
using q9ctl::ToWx;

namespace {

constexpr long kPopupStyle = wxBORDER_NONE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR | wxFRAME_TOOL_WINDOW;
// Template 217 is 138 by 44 dialog units; the text static fills it below the band.
constexpr int kTemplateWidth = 207, kTemplateHeight = 72;
constexpr int kBandHeight = 22;
constexpr int kCloseSize = 7;
constexpr int kWideLayout = 435, kNarrowLayout = 217;
constexpr int kFaderStep = 5;
constexpr int kFaderPeriod = 68;
// The fade-in: 1000 ms, its opacity stepped by the clock.
constexpr int kFadeInMilliseconds = 1000;
constexpr int kFadeInPeriod = 40;
constexpr int kFadeInTimer = 100;  // apart from the logic's timers 1 and 2
// Bitmap 2298, drawn at the header band's top-left: the template's band.
constexpr int kHeaderImageWidth = kTemplateWidth - 4, kHeaderImageHeight = 20;
constexpr int kIconSize = 32;

// Bitmap 2298: a gloss over the band's upper half and a light upper edge;
// the rest is transparent (the image list's black mask).
const wxBitmap& HeaderImage() {
  static const wxBitmap image = [] {
    wxImage picture(kHeaderImageWidth, kHeaderImageHeight);
    picture.SetRGB(wxRect(0, 0, kHeaderImageWidth, kHeaderImageHeight), 255, 255, 255);
    picture.InitAlpha();
    unsigned char* alpha = picture.GetAlpha();
    for (int y = 0; y < kHeaderImageHeight; ++y) {
      const int a = y == 0 ? 96 : y < kHeaderImageHeight / 2 ? 56 - 5 * y : 0;
      for (int x = 0; x < kHeaderImageWidth; ++x) {
        // The gloss thins out towards the right end.
        const int fade = a * (2 * kHeaderImageWidth - x) / (2 * kHeaderImageWidth);
        alpha[y * kHeaderImageWidth + x] = static_cast<unsigned char>(std::max(0, fade));
      }
    }
    return wxBitmap(picture);
  }();
  return image;
}

// Bitmap 2007: an amber disc with a white exclamation mark.
const wxBitmap& AttentionIcon() {
  static const wxBitmap icon = q9ctl::DrawClearBitmap(kIconSize, kIconSize, [](wxGraphicsContext& gc) {
    gc.SetPen(wxPen(wxColour(196, 120, 0), 1));
    gc.SetBrush(wxBrush(wxColour(246, 175, 23)));
    gc.DrawEllipse(1, 1, kIconSize - 3, kIconSize - 3);
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(*wxWHITE_BRUSH);
    gc.DrawRoundedRectangle(kIconSize / 2.0 - 2.5, 6, 5, 13, 2);
    gc.DrawEllipse(kIconSize / 2.0 - 3, 21, 6, 6);
  });
  return icon;
}

// The X server's connection for the idle time, opened once.
Display* IdleDisplay() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// Where a top-level window is on the screen, as the X server has it. wx keeps
// the place of the last configure event, which can be that of the window
// manager's new frame before the frame was moved to where the window asked to
// be; no later event corrects it.
wxRect ScreenRectOf(wxWindow* window) {
  GtkWidget* widget = window->GetHandle();
  GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdk) return window->GetScreenRect();
  int x = 0, y = 0;
  gdk_window_get_root_origin(gdk, &x, &y);
  return wxRect(wxPoint(x, y), window->GetSize());
}

}  // namespace

int GetTaskbarSide(RECT* bar) {
  if (wxDisplay::GetCount() == 0) return -1;
  wxDisplay display(0u);
  const wxRect screen = display.GetGeometry();
  const wxRect work = display.GetClientArea();
  // The panel is the widest strip of the screen outside the work area.
  const int gaps[4] = {work.GetLeft() - screen.GetLeft(), work.GetTop() - screen.GetTop(),
                       screen.GetRight() - work.GetRight(), screen.GetBottom() - work.GetBottom()};
  int widest = 0;
  for (int i = 1; i < 4; ++i)
    if (gaps[i] > gaps[widest]) widest = i;
  if (gaps[widest] <= 0) return -1;
  RECT r{screen.GetLeft(), screen.GetTop(), screen.GetRight() + 1, screen.GetBottom() + 1};
  switch (widest) {
    case 0: r.right = work.GetLeft(); break;
    case 1: r.bottom = work.GetTop(); break;
    case 2: r.left = work.GetRight() + 1; break;
    default: r.top = work.GetBottom() + 1; break;
  }
  if (bar) *bar = r;
  return TaskbarSideOf(r);
}

CNotificationWnd::CNotificationWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner,
                                   const wxColour& bannerText)
    : CNotificationWnd(mainWindow, appTitle, banner, bannerText,
                       [](INotificationDlgView& view) { return std::make_unique<CNotificationDlg>(view); }) {}

CNotificationWnd::CNotificationWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner,
                                   const wxColour& bannerText, LogicMaker makeLogic)
    : m_logic(makeLogic(*this)), m_hMain(mainWindow), m_title(appTitle), m_banner(banner), m_bannerText(bannerText) {
  Bind(wxEVT_TIMER, &CNotificationWnd::OnTimerEvent, this);
  m_fadeIn.SetOwner(this, kFadeInTimer);
}

CAttentionWnd::CAttentionWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner,
                             const wxColour& bannerText)
    : CNotificationWnd(mainWindow, appTitle, banner, bannerText, [](INotificationDlgView& view) {
        return std::unique_ptr<CNotificationDlg>(std::make_unique<CAttentionDlg>(view));
      }) {}

CNotificationWnd::~CNotificationWnd() {
  m_fadeIn.Stop();
  m_timers.clear();
  m_fader.reset();
  DestroyPopup();
}

bool CNotificationWnd::CreatePopup(const CString& markup, int bitmapId, bool fixedSize) {
  // A position from the start: with the default one the window manager places
  // the window by its own rules, and wx, taking it for (0, 0) already, would
  // not move it to the top left corner.
  m_popup = new wxFrame(nullptr, wxID_ANY, m_title, wxPoint(0, 0), wxSize(kTemplateWidth, kTemplateHeight),
                        kPopupStyle);
  // The pop-up's window is destroyed later than this object may be: its
  // handlers act only while the token says the object still owns it.
  m_alive = std::make_shared<bool>(true);
  auto alive = m_alive;
  q9ui::FollowToolkitVisibility(m_popup);
  m_popup->SetBackgroundColour(*wxWHITE);
  m_popup->SetBackgroundStyle(wxBG_STYLE_PAINT);
  const int textLeft = 8 + kIconSize + 8;
  wxBitmap icon;
  const wxSize iconSize(kIconSize, kIconSize);
  if (bitmapId == IDB_NOTIFICATION_INFO) icon = wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX, iconSize);
  if (bitmapId == IDB_NOTIFICATION_ERROR) icon = wxArtProvider::GetBitmap(wxART_ERROR, wxART_MESSAGE_BOX, iconSize);
  if (bitmapId == IDB_ATTENTION) icon = AttentionIcon();
  if (icon.IsOk()) new wxStaticBitmap(m_popup, IDC_NOTIFICATION_ICON, icon, wxPoint(8, kBandHeight + 8));
  const wxRect textRect(textLeft, kBandHeight + 6, kTemplateWidth - textLeft - 6, kTemplateHeight - kBandHeight - 10);
  m_text = new CXHTMLStatic(m_popup, IDC_NOTIFICATION_TEXT, wxString::FromUTF8(markup.GetString()), textRect.GetPosition(),
                            textRect.GetSize());
  m_text->SetTextColor(RGB(0, 0, 0));
  m_text->SetBkColor(RGB(255, 255, 255));
  wxSize grow(0, 0);
  if (!fixedSize) {
    // Laid out wide; a text of one line narrow; the window only grows.
    wxRect measured;
    if (m_text->MeasureText(kWideLayout, &measured) < 2) m_text->MeasureText(kNarrowLayout, &measured);
    grow.x = std::max(0, measured.width - textRect.width);
    grow.y = std::max(0, measured.height - textRect.height);
    m_text->SetSize(textRect.width + grow.x, textRect.height + grow.y);
    m_popup->SetSize(kTemplateWidth + grow.x, kTemplateHeight + grow.y);
  } else {
    const XHTMLSTATIC_APP_COMMAND entry{m_popup, IDC_NOTIFICATION_TEXT, 0, kAttentionCommand};
    m_text->SetAppCommands(&entry, 1);
    m_popup->Bind(Q9EVT_APP_COMMAND, [this, alive](wxCommandEvent&) {
      if (*alive) m_logic->OnTextClicked();
    });
  }
  const wxSize client = m_popup->GetClientSize();
  m_band = wxRect(2, 2, client.x - 4, kBandHeight - 2);
  m_closeMark = wxRect(client.x - 6 - kCloseSize - 4, 2 + (m_band.height - kCloseSize) / 2, kCloseSize, kCloseSize);
  m_titleLeft = 8;

  BindBufferedPaint(*m_popup, [this, alive](wxDC& dc) {
    if (*alive) OnPaint(dc);
  });
  m_popup->Bind(wxEVT_LEFT_DOWN, [this, alive](wxMouseEvent& e) {
    if (!*alive) return;
    const wxPoint p = e.GetPosition();
    if (m_closeMark.Contains(p)) m_logic->OnCloseMarkPressed();
    else if (!m_band.Contains(p)) m_logic->OnTextClicked();
  });
  m_popup->Bind(wxEVT_LEFT_UP, [this, alive](wxMouseEvent& e) {
    if (*alive) m_logic->OnLButtonUp(m_closeMark.Contains(e.GetPosition()));
  });
  m_text->Bind(wxEVT_LEFT_DOWN, [this, alive](wxMouseEvent& e) {
    e.Skip();
    if (!*alive) return;
    // The attention pop-up answers its link only.
    if (!m_logic->IsFixedSize()) CallAfter([this, alive] {
      if (*alive) m_logic->OnTextClicked();
    });
  });
  for (wxWindow* w : {static_cast<wxWindow*>(m_popup), static_cast<wxWindow*>(m_text)}) {
    w->Bind(wxEVT_MOTION, [this, alive](wxMouseEvent& e) {
      e.Skip();
      if (*alive) m_logic->OnMouseMove();
    });
    w->Bind(wxEVT_ENTER_WINDOW, [this, alive](wxMouseEvent& e) {
      e.Skip();
      if (*alive) m_logic->OnMouseHover();
    });
    w->Bind(wxEVT_LEAVE_WINDOW, [this, alive](wxMouseEvent& e) {
      e.Skip();
      if (!*alive) return;
      CallAfter([this, alive] {
        if (*alive) m_logic->OnMouseLeave();
      });
    });
  }

  RECT bar{};
  const int side = GetTaskbarSide(&bar);
  const wxRect area = wxDisplay::GetCount() ? wxDisplay(0u).GetClientArea() : wxRect(0, 0, 0, 0);
  const RECT work{area.GetLeft(), area.GetTop(), area.GetRight() + 1, area.GetBottom() + 1};
  const wxSize size = m_popup->GetSize();
  const PopupPlace place = PlaceNotification(side, work, size.x, size.y);
  m_popup->Move(place.x, place.y);
  // Where the window manager composites, the pop-up fades in (its opacity is
  // set before it is shown, which gives it a visual with an alpha channel).
  m_fadeIn.Stop();
  m_fadeInAlpha = 255;
  if (m_popup->CanSetTransparent() && m_popup->SetTransparent(0)) {
    m_fadeInAlpha = 0;
    m_fadeInStart = wxGetLocalTimeMillis();
    m_fadeIn.Start(kFadeInPeriod);
  }
  m_popup->ShowWithoutActivating();
  // Once mapped, where the window manager may have placed it elsewhere.
  m_popup->Move(place.x, place.y);
  return true;
}

void CNotificationWnd::OnFadeInTick() {
  if (!m_popup) {
    m_fadeIn.Stop();
    return;
  }
  const wxLongLong elapsed = wxGetLocalTimeMillis() - m_fadeInStart;
  m_fadeInAlpha = elapsed >= kFadeInMilliseconds ? 255 : static_cast<int>(elapsed.GetLo() * 255 / kFadeInMilliseconds);
  m_popup->SetTransparent(static_cast<wxByte>(m_fadeInAlpha));
  if (m_fadeInAlpha == 255) m_fadeIn.Stop();
}

void CNotificationWnd::OnPaint(wxDC& dc) {
  const wxSize client = m_popup->GetClientSize();
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  const q9ctl::HeaderBand band = q9ctl::HeaderBandFor(FromWx(m_banner), GetComCtlVersion());
  if (band.gradient) {
    FillVerticalGradient(dc, m_band, band.top, band.bottom);
  } else {
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(ToWx(band.top)));
    dc.DrawRectangle(m_band);
    if (band.image) {
      dc.SetClippingRegion(m_band);
      dc.DrawBitmap(HeaderImage(), m_band.GetTopLeft(), true);
      dc.DestroyClippingRegion();
    }
  }
  dc.SetPen(wxPen(m_bannerText, 2));
  dc.DrawLine(m_closeMark.GetTopLeft(), m_closeMark.GetBottomRight());
  dc.DrawLine(m_closeMark.GetTopRight(), m_closeMark.GetBottomLeft());
  const q9ctl::DialogFontSpec spec =
      q9ctl::DialogFontFor(q9ctl::DialogFontUse::NotificationHeader, false);
  if (auto font = CreateDialogFont(spec.face, spec.points, spec.weight)) dc.SetFont(*font);
  dc.SetTextForeground(m_bannerText);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const wxSize extent = dc.GetTextExtent(m_title);
  dc.DrawText(m_title, m_titleLeft, m_band.y + (m_band.height - extent.y) / 2);
  (void)client;
}

void CNotificationWnd::DestroyPopup() {
  m_fadeIn.Stop();
  m_fadeInAlpha = 255;
  if (!m_popup) return;
  if (m_alive) *m_alive = false;
  m_alive.reset();
  m_popup->Destroy();
  m_popup = nullptr;
  m_text = nullptr;
}

void CNotificationWnd::HidePopup() {
  // A fade-out ends a fade-in still running; a pop-up shown again is opaque.
  if (m_fadeIn.IsRunning()) {
    m_fadeIn.Stop();
    m_fadeInAlpha = 255;
    if (m_popup) m_popup->SetTransparent(255);
  }
  if (m_popup) m_popup->Hide();
}

void CNotificationWnd::ShowPopupAgain() {
  if (m_popup) m_popup->ShowWithoutActivating();
}

void CNotificationWnd::StartTimer(UINT id, UINT milliseconds) {
  auto& timer = m_timers[id];
  if (!timer) timer = std::make_unique<wxTimer>(this, static_cast<int>(id));
  timer->Start(static_cast<int>(milliseconds));
}

void CNotificationWnd::StopTimer(UINT id) {
  auto it = m_timers.find(id);
  if (it != m_timers.end()) it->second->Stop();
}

void CNotificationWnd::OnTimerEvent(wxTimerEvent& event) {
  if (event.GetId() == kFadeInTimer) OnFadeInTick();
  else m_logic->OnTimer(static_cast<UINT>(event.GetId()));
}

bool CNotificationWnd::IdleMilliseconds(DWORD* idle) {
  if (m_idleSource) return m_idleSource(idle);
  Display* display = IdleDisplay();
  if (!display) return false;
  int eventBase = 0, errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) return false;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return false;
  const bool ok = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0;
  if (ok) *idle = static_cast<DWORD>(info->idle);
  XFree(info);
  return ok;
}

bool CNotificationWnd::CreateFader() {
  if (!m_popup) return false;
  m_fader = std::make_unique<CFaderWnd>(m_popup, [this](bool resurrected) { OnFaderEnd(resurrected); });
  if (!m_fader->Ok()) {
    m_fader.reset();
    return false;
  }
  return true;
}

void CNotificationWnd::OnFaderEnd(bool resurrected) {
  // From the window's own loop: the fader goes away first.
  CallAfter([this, resurrected] {
    m_fader.reset();
    if (resurrected) m_logic->OnResurrected();
    else m_logic->OnFadedOut();
  });
}

void CNotificationWnd::DestroyFader() { m_fader.reset(); }

bool CNotificationWnd::CursorInside() {
  return m_popup && ScreenRectOf(m_popup).Contains(wxGetMousePosition());
}

void CNotificationWnd::PostToMain(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_hMain) PostMessage(m_hMain, message, wParam, lParam);
}

void CNotificationWnd::PostToTrayPanel(UINT message) {
  if (g_hTrayPanelWnd) PostMessage(g_hTrayPanelWnd, message, 0, 0);
}

// ---- the fader --------------------------------------------------------------------------

CFaderWnd::CFaderWnd(wxWindow* target, std::function<void(bool)> done) : m_done(std::move(done)) {
  static const char* kWhere = "CFaderWnd::CFaderWnd";
  const wxRect rect = ScreenRectOf(target);
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxEmptyString, rect.GetPosition(), rect.GetSize(), kPopupStyle);
  if (!frame->CanSetTransparent()) {
    Q9LOG_ERROR(kWhere, "Can not get UpdateLayeredWindow function address");
    frame->Destroy();
    return;
  }
  // The target's image, as it is on the screen now, read from the X server
  // (a device context on a window outside its paint kept later drawing of
  // the program's windows off the screen).
  wxBitmap snapshot(rect.width, rect.height);
  if (GtkWidget* widget = target->GetHandle(); widget && gtk_widget_get_window(widget)) {
    if (GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(widget), 0, 0, rect.width, rect.height)) {
      wxImage image(rect.width, rect.height);
      const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
      const guchar* data = gdk_pixbuf_get_pixels(pixels);
      for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x) {
          const guchar* p = data + y * stride + x * channels;
          image.SetRGB(x, y, p[0], p[1], p[2]);
        }
      g_object_unref(pixels);
      snapshot = wxBitmap(image);
    }
  }
  frame->SetBackgroundStyle(wxBG_STYLE_PAINT);
  frame->Bind(wxEVT_PAINT, [frame, snapshot](wxPaintEvent&) {
    wxPaintDC dc(frame);
    dc.DrawBitmap(snapshot, 0, 0);
  });
  if (!frame->SetTransparent(static_cast<wxByte>(m_alpha))) {
    Q9LOG_ERRORF(kWhere, "UpdateLayeredWindow() Failed Error: %1", 0);
    frame->Destroy();
    return;
  }
  m_alive = std::make_shared<bool>(true);
  frame->Bind(wxEVT_ENTER_WINDOW, [this, alive = m_alive](wxMouseEvent&) {
    if (*alive) Finish(true);
  });
  frame->Bind(wxEVT_MOTION, [this, alive = m_alive](wxMouseEvent&) {
    if (*alive) Finish(true);
  });
  frame->ShowWithoutActivating();
  m_frame = frame;
  m_timer.SetOwner(this);
  Bind(wxEVT_TIMER, &CFaderWnd::OnTick, this);
  m_timer.Start(kFaderPeriod);
}

CFaderWnd::~CFaderWnd() {
  if (m_alive) *m_alive = false;
  m_timer.Stop();
  if (m_frame) m_frame->Destroy();
}

void CFaderWnd::OnTick(wxTimerEvent&) {
  if (m_frame && m_alpha > 4) {
    m_alpha -= kFaderStep;
    m_frame->SetTransparent(static_cast<wxByte>(m_alpha));
    return;
  }
  Finish(false);
}

void CFaderWnd::Finish(bool resurrected) {
  if (!m_timer.IsRunning()) return;
  m_timer.Stop();
  if (m_frame) m_frame->Hide();
  if (m_done) m_done(resurrected);
}
