// The details window: a frame with a notebook of six pages in this order:
// session details, statistics, notifications, routing table, IP
// configuration, miscellaneous. The main window builds the sheet and its
// page objects on first use and keeps them; the sheet's window is made anew
// at every showing after it was closed, and a page's controls are built (and
// its initialisation run) when the page is first shown in that window.
// Escape, the close box and every "Close" destroy the whole window with the
// pages' timers, which run on the message layer.
#pragma once

#include <wx/frame.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "DetailsLogic.h"
#include "msg/window.h"

class CSimpleModeFrame;
class CDetailsPropertySheet;
class wxNotebook;
class wxPanel;
class wxStaticText;
class wxTextCtrl;
class wxListCtrl;
class wxListEvent;
class wxRadioButton;
class wxMenu;

// The window id of a control: the dialog's ids, but the session identifier's
// 65536, which is beyond the window ids wxWidgets takes, is 32766.
constexpr int DetailsWindowId(int controlId) { return controlId == IDC_DETAILS_SESSION_ID ? 32766 : controlId; }

// A timer of the message layer on a window of its own, calling back on this thread.
class CPageTimer {
 public:
  explicit CPageTimer(std::function<void(UINT_PTR)> onTimer);
  ~CPageTimer();
  CPageTimer(const CPageTimer&) = delete;
  CPageTimer& operator=(const CPageTimer&) = delete;
  void Start(UINT_PTR id, UINT period);
  void Stop();
  bool Running() const { return m_id != 0; }

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  std::function<void(UINT_PTR)> m_onTimer;
  HWND m_hWnd = nullptr;
  UINT_PTR m_id = 0;
};

// A page of the sheet: its caption, its controls on a panel, its initialisation.
class CSheetPage {
 public:
  explicit CSheetPage(CDetailsPropertySheet& sheet) : m_sheet(sheet) {}
  virtual ~CSheetPage() = default;
  CSheetPage(const CSheetPage&) = delete;
  CSheetPage& operator=(const CSheetPage&) = delete;

  virtual wxString Caption() const = 0;
  // Builds the controls on the panel and runs the page's initialisation.
  void Create(wxPanel* panel);
  // The sheet's window is going: the page lets go of its controls and timers.
  virtual void OnWindowDestroyed() { m_panel = nullptr; }
  wxPanel* Panel() const { return m_panel; }
  bool Created() const { return m_panel != nullptr; }

 protected:
  virtual void BuildControls() = 0;
  virtual void OnInitDialog() {}
  // "Close", Escape and the close box: the whole window goes.
  void OnOK();
  wxStaticText* Text(int id) const;
  void SetText(int id, const CString& text);

  CDetailsPropertySheet& m_sheet;
  wxPanel* m_panel = nullptr;
};

// Tab 0: the session, its tunnel and the troubleshooting commands.
class CDetailsDlgNu : public CSheetPage {
 public:
  explicit CDetailsDlgNu(CDetailsPropertySheet& sheet);
  wxString Caption() const override { return "Connection Details"; }
  void OnWindowDestroyed() override;
  void RefreshValues();
  void OnStandardLogging();
  void OnExtendedLogging();
  void OnShowLog();
  void RunDiagnosticsReportCommand();
  void OnNetworkDiagnostics();
  const TunnelParams& Params() const { return m_params; }
  bool TimerRunning() const { return m_timer.Running(); }

 protected:
  void BuildControls() override;
  void OnInitDialog() override;

 private:
  CPageTimer m_timer;
  wxRadioButton* m_standard = nullptr;
  wxRadioButton* m_extended = nullptr;
  TunnelParams m_params;
};

// Tab 1: the traffic counters.
class CStatisticsPage : public CSheetPage {
 public:
  explicit CStatisticsPage(CDetailsPropertySheet& sheet);
  wxString Caption() const override { return "Statistics"; }
  void OnWindowDestroyed() override;
  void RefreshCounters();
  bool TimerRunning() const { return m_timer.Running(); }

 protected:
  void BuildControls() override;
  void OnInitDialog() override;

 private:
  CPageTimer m_timer;
};

// The menu item of a copy command: its command id less 0x100, as menu items
// here take ids below 32767 only.
constexpr int CopyMenuItem(int command) { return command - 0x100; }
// The copy menu of the read-only texts (menu 223): "&Copy" and "C&lear
// Selection" greyed while nothing is selected.
std::unique_ptr<wxMenu> MakeCopyMenu(wxTextCtrl* edit);
// What a command of the copy menu does to the text.
void RunCopyCommand(wxTextCtrl* edit, int command);
// The copy menu at a point of the control; the chosen command runs.
void ShowCopyContextMenu(wxTextCtrl* edit, const wxPoint& point);

// Tab 2: the unread notifications and the chosen one's text with its links.
class CNotificationsPage : public CSheetPage {
 public:
  explicit CNotificationsPage(CDetailsPropertySheet& sheet);
  wxString Caption() const override { return "Notifications"; }
  void OnWindowDestroyed() override;
  void FillList();
  void OnClear();
  void ShowNotificationText(const CString& text);
  // A click on the text at a character position: its link opens when its scheme allows.
  void OnLinkClicked(long position);
  const std::vector<NotificationLink>& Links() const { return m_links; }
  wxListCtrl* List() const { return m_list; }
  wxTextCtrl* TextCtrl() const { return m_text; }

 protected:
  void BuildControls() override;
  void OnInitDialog() override;

 private:
  void OnItemChanged(wxListEvent& event);
  wxListCtrl* m_list = nullptr;
  wxTextCtrl* m_text = nullptr;
  std::vector<NotificationLink> m_links;
};

// Tabs 3 to 5: a read-only text with "Refresh" and the copy menu.
class CDetailsPageBase : public CSheetPage {
 public:
  using CSheetPage::CSheetPage;
  void OnWindowDestroyed() override;
  void OnRefresh();
  wxTextCtrl* TextCtrl() const { return m_edit; }

 protected:
  void BuildControls() override;
  void OnInitDialog() override;
  // Fills the text; true when the text could be built.
  bool GetPageText();
  virtual bool BuildPageText(CString& text) = 0;

 private:
  wxTextCtrl* m_edit = nullptr;
};

class CRoutingTablePage : public CDetailsPageBase {
 public:
  using CDetailsPageBase::CDetailsPageBase;
  wxString Caption() const override { return DetailsString(1171); }

 protected:
  bool BuildPageText(CString& text) override;
};

class CIPConfigDetailsPage : public CDetailsPageBase {
 public:
  using CDetailsPageBase::CDetailsPageBase;
  wxString Caption() const override { return DetailsString(1173); }

 protected:
  bool BuildPageText(CString& text) override;
};

class CMiscDetailsPage : public CDetailsPageBase {
 public:
  using CDetailsPageBase::CDetailsPageBase;
  wxString Caption() const override { return DetailsString(1175); }

 protected:
  bool BuildPageText(CString& text) override;
};

class CDetailsPropertySheet {
 public:
  enum { TAB_DETAILS = 0, TAB_STATISTICS, TAB_NOTIFICATIONS, TAB_ROUTES, TAB_IPCONFIG, TAB_MISC, TAB_COUNT };

  explicit CDetailsPropertySheet(CSimpleModeFrame& main);
  ~CDetailsPropertySheet();
  CDetailsPropertySheet(const CDetailsPropertySheet&) = delete;
  CDetailsPropertySheet& operator=(const CDetailsPropertySheet&) = delete;

  // Makes the window when it does not exist (else shows it), selects the tab
  // unless it is -1, and brings the window to the top. False when the window
  // could not be made.
  bool Show(int tab);
  // Destroys the window (when it exists); the sheet and its pages stay.
  void DestroyWindow();
  wxFrame* Window() const { return m_frame; }
  int SelectedTab() const;

  CSimpleModeFrame& Main() { return m_main; }
  CDetailsDlgNu& Details() { return m_details; }
  CStatisticsPage& Statistics() { return m_statistics; }
  CNotificationsPage& Notifications() { return m_notifications; }
  CDetailsPageBase& TextPage(int tab);

 private:
  CSheetPage& Page(int tab);
  void OnPageShown(int tab);

  CSimpleModeFrame& m_main;
  CDetailsDlgNu m_details;
  CStatisticsPage m_statistics;
  CNotificationsPage m_notifications;
  CRoutingTablePage m_routes;
  CIPConfigDetailsPage m_ipconfig;
  CMiscDetailsPage m_misc;
  wxFrame* m_frame = nullptr;
  wxNotebook* m_notebook = nullptr;
};
