/*
 * Mirrors dialogs of the message layer as wxWidgets windows, keyed by their HWND. Create builds a
 * wxDialog and its controls from a template; Update then copies state from the HWND to the widget,
 * while bound events carry user input back as state changes followed by window messages. StartWx
 * has to succeed first, and it fixes which thread is the GUI thread. From then on a timer and a
 * wake hook let the wxWidgets loop drain the message queue as well, and a message window on that
 * thread runs dialogs requested elsewhere.
 */
#include <wx/artprov.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/commandlinkbutton.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wx.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "dlg/backend.h"
#include "dlg/wx.h"

namespace q9dlg {
namespace {

// Held by StartWx for the whole start, so that two threads cannot both start wxWidgets. A failure
// is remembered in g_startFailed and not tried again.
std::mutex g_startLock;
bool g_started = false;
bool g_startFailed = false;
std::thread::id g_guiThread;

// Pumps the message layer's queue of the GUI thread from the wxWidgets loop.
class QueuePump : public wxTimer {
 public:
  void Notify() override { Run(); }
  void Run() {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));  // leave it for the program's own loop
        break;
      }
      DispatchMessage(&m);
    }
    DWORD wait = q9msg::GetQueueWaitTime();
    // A one-shot timer covers the next time the queue needs attention, with a wait of 0 raised to
    // 1 ms. With INFINITE no timer is set, and the wake hook brings about the next run.
    if (wait != INFINITE) StartOnce(static_cast<int>(std::max<DWORD>(wait, 1)));
  }
};
QueuePump* g_pump = nullptr;
HWND g_guiWindow = nullptr;  // runs dialogs that other threads ask for

// Runs on the thread that created the window, which is how a request sent from another thread
// reaches the GUI thread. lParam carries the request's address, so the request must stay alive
// until the message is handled.
LRESULT GuiWindowProc(HWND, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_Q9_RUN_DIALOG) return RunDialogRequest(reinterpret_cast<DialogRequest*>(lParam));
  return 0;
}

// Passes the lines of wxWidgets' start on to the program's log.
class StartLog : public wxLog {
 public:
  // Does not own the target: StartWx deletes this wrapper and makes the target active again.
  explicit StartLog(wxLog* to) : to_(to) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override {
    to_->LogRecord(level, message, info);
  }

 private:
  wxLog* to_;
};

// Returns true at once when already started. Otherwise the calling thread becomes the GUI thread,
// so the first caller decides where all dialogs are shown.
bool StartWx() {
  std::lock_guard<std::mutex> g(g_startLock);
  if (g_started) return true;
  if (g_startFailed) return false;
  if (wxTheApp) {  // a program of ours runs its own application
    g_guiThread = std::this_thread::get_id();
    g_started = true;
  } else {
    // Static storage keeps the arguments valid after this function returns; argc leaves out the
    // closing null.
    static int argc = 1;
    static char name[] = "q9";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());
    // The program's log of wxWidgets' lines outlives the start, which deletes
    // the log it finds at its end (for one that writes to the standard
    // error); the start's own lines (why it failed) still reach it.
    wxLog* programLog = wxLog::SetActiveTarget(nullptr);
    if (programLog) wxLog::SetActiveTarget(new StartLog(programLog));
    const bool ok = wxEntryStart(argc, argv);
    // SetActiveTarget returns the log that was active until now, which is deleted while the
    // program's own log takes its place again.
    if (programLog) delete wxLog::SetActiveTarget(programLog);
    if (!ok || !wxTheApp->CallOnInit()) {
      g_startFailed = true;
      return false;
    }
    // By default wxWidgets leaves its main loop when the last top-level window is gone, so closing
    // one dialog would end RunWxLoop.
    wxTheApp->SetExitOnFrameDelete(false);
    g_guiThread = std::this_thread::get_id();
    g_started = true;
  }
  // The pump must exist before the hook is set, because the hook's callback uses g_pump unchecked.
  // The window is created here so that it belongs to the GUI thread.
  g_pump = new QueuePump();
  g_guiWindow = CreateMessageWindow(GuiWindowProc, nullptr);
  q9msg::SetWakeHook([] {
    // CallAfter queues the run for the GUI thread, whichever thread fires the hook.
    if (wxTheApp) wxTheApp->CallAfter([] { g_pump->Run(); });
  });
  return true;
}

wxArtID IconArt(const std::string& name) {
  if (name == "question") return wxART_QUESTION;
  if (name == "information") return wxART_INFORMATION;
  if (name == "error") return wxART_ERROR;
  return wxART_WARNING;
}

wxString Text(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

// The buffer has one extra place for the terminating null, which the last resize cuts off: "OK"
// gives n = 2, a buffer of 3 and a result of length 2.
std::string WindowText(HWND h) {
  int n = GetWindowTextLengthA(h);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  GetWindowTextA(h, s.data(), n + 1);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

class WxBackend : public Backend {
 public:
  // Starts wxWidgets if needed, then refuses any thread but the GUI thread. An owner that is not
  // one of this backend's dialogs gives a dialog without a parent.
  bool Create(HWND dialog, const DlgTemplate& t, HWND owner) override {
    if (!StartWx()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    if (std::this_thread::get_id() != g_guiThread) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return false;
    }
    wxWindow* parent = nullptr;
    if (auto it = dialogs_.find(owner); it != dialogs_.end()) parent = it->second.dlg;
    auto* dlg = new wxDialog(parent, wxID_ANY, Text(WindowText(dialog)), wxDefaultPosition, wxDefaultSize,
                             wxDEFAULT_DIALOG_STYLE);
    // Template sizes are in dialog units, which depend on the dialog's font, so the dialog must
    // exist before they can be converted.
    dlg->SetClientSize(dlg->ConvertDialogToPixels(wxSize(t.cx, t.cy)));
    Ui& ui = dialogs_[dialog];
    ui.dlg = dlg;
    std::vector<HWND> children = Children(dialog);
    // Children and template items are paired by position, so both lists must be in the same order.
    // Surplus entries on either side are left out.
    for (std::size_t i = 0; i < children.size() && i < t.items.size(); ++i) {
      HWND h = children[i];
      const DlgItemTemplate& item = t.items[i];
      wxWindow* w = MakeControl(dlg, dialog, h, item);
      if (!w) continue;
      ui.controls[h] = w;
      owners_[h] = dialog;
      if (!IsWindowEnabled(h)) w->Enable(false);
    }
    dlg->Bind(wxEVT_CLOSE_WINDOW, [dialog](wxCloseEvent& e) {
      // The veto keeps wxWidgets from closing the dialog by itself; the dialog procedure decides
      // what WM_CLOSE does.
      if (e.CanVeto()) e.Veto();
      SendMessage(dialog, WM_CLOSE, 0, 0);
    });
    // Escape arrives as a click on IDCANCEL, even if the dialog has no such button. Skip passes
    // other keys on to the focused control.
    dlg->Bind(wxEVT_CHAR_HOOK, [dialog](wxKeyEvent& e) {
      if (e.GetKeyCode() == WXK_ESCAPE)
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      else
        e.Skip();
    });
    return true;
  }

  void Destroy(HWND dialog) override {
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return;
    // Update reaches a control's dialog through owners_ and indexes dialogs_ with the result, so a
    // leftover entry would create an empty Ui there.
    for (auto& [h, w] : it->second.controls) owners_.erase(h);
    wxDialog* dlg = it->second.dlg;
    dialogs_.erase(it);
    dlg->Hide();
    // wxWidgets defers the deletion of a top-level window, so this may be called from one of the
    // dialog's own event handlers.
    dlg->Destroy();
  }

  bool RunModal(HWND dialog) override {
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    wxDialog* dlg = it->second.dlg;
    if (!IsWindowVisible(dialog)) {
      // A dialog whose procedure keeps it hidden runs its loop unmapped.
      wxGUIEventLoop loop;
      it->second.hiddenLoop = &loop;
      loop.Run();
      // The dialog may have been destroyed while the loop ran, which would leave the old iterator
      // dangling, so it is looked up again. The pointer is cleared because the loop is a local
      // object.
      if (auto again = dialogs_.find(dialog); again != dialogs_.end()) again->second.hiddenLoop = nullptr;
      return true;
    }
    dlg->CentreOnParent();
    dlg->ShowModal();
    return true;
  }

  // Ends whichever loop RunModal entered: the local one of a hidden dialog or that of ShowModal.
  // For a dialog that is not modal it does nothing.
  void EndModal(HWND dialog) override {
    auto it = dialogs_.find(dialog);
    if (it == dialogs_.end()) return;
    if (it->second.hiddenLoop) it->second.hiddenLoop->Exit();
    else if (it->second.dlg->IsModal()) it->second.dlg->EndModal(wxID_OK);
  }

  // Copies one aspect of the HWND's state to its widget. The window is tried as a dialog first,
  // then as a control through owners_; unknown handles are ignored.
  void Update(HWND window, Change what) override {
    if (auto it = dialogs_.find(window); it != dialogs_.end()) {
      UpdateDialog(window, it->second.dlg, what);
      return;
    }
    auto o = owners_.find(window);
    if (o == owners_.end()) return;
    wxWindow* w = dialogs_[o->second].controls[window];
    if (!w) return;
    ControlKind kind;
    if (!ControlKindOf(window, &kind)) return;
    switch (what) {
      case Change::Text:
        // ChangeValue sends no wxEVT_TEXT, unlike SetValue, so a change made by the program is not
        // reported back as typed by the user.
        if (auto* e = dynamic_cast<wxTextCtrl*>(w)) e->ChangeValue(Text(WindowText(window)));
        else if (auto* s = dynamic_cast<wxStaticText*>(w)) s->SetLabelText(Text(WindowText(window)));
        else w->SetLabel(Text(WindowText(window)));
        break;
      case Change::Enabled:
        w->Enable(IsWindowEnabled(window) != FALSE);
        break;
      case Change::Visible:
        w->Show(IsWindowVisible(window) != FALSE);
        break;
      case Change::Focus:
        w->SetFocus();
        break;
      case Change::Check:
        // Any state other than BST_CHECKED shows as unchecked.
        if (auto* c = dynamic_cast<wxCheckBox*>(w)) c->SetValue(CheckStateOf(window) == BST_CHECKED);
        if (auto* r = dynamic_cast<wxRadioButton*>(w)) r->SetValue(CheckStateOf(window) == BST_CHECKED);
        break;
      case Change::ListColumns:
      case Change::ListRows:
      case Change::ListSelection:
        if (auto* l = dynamic_cast<wxListCtrl*>(w)) FillList(window, l, what);
        break;
      case Change::Progress:
        if (auto* g = dynamic_cast<wxGauge*>(w)) {
          // A gauge starts at 0, so the range is shifted down by its low end: 50 to 150 with
          // position 75 becomes range 100, value 25. An empty range is raised to 1.
          int low = static_cast<int>(SendMessage(window, PBM_GETRANGE, TRUE, 0));
          int high = static_cast<int>(SendMessage(window, PBM_GETRANGE, FALSE, 0));
          g->SetRange(std::max(high - low, 1));
          g->SetValue(std::clamp(static_cast<int>(SendMessage(window, PBM_GETPOS, 0, 0)) - low, 0, g->GetRange()));
        }
        break;
      case Change::Alpha:
        break;
    }
  }

  void Pump() override {
    // Passing true makes a nested Yield return quietly instead of raising an assertion. On other
    // threads this does nothing.
    if (g_started && wxTheApp && std::this_thread::get_id() == g_guiThread) wxTheApp->Yield(true);
  }

  // Only while the GUI thread runs its loop: otherwise nobody would answer.
  HWND GuiThreadWindow() override {
    return g_started && wxTheApp && wxTheApp->IsMainLoopRunning() ? g_guiWindow : nullptr;
  }

 private:
  struct Ui {
    wxDialog* dlg = nullptr;
    std::map<HWND, wxWindow*> controls;
    wxGUIEventLoop* hiddenLoop = nullptr;  // the loop of a modal dialog kept unmapped
  };

  static void UpdateDialog(HWND dialog, wxDialog* dlg, Change what) {
    switch (what) {
      case Change::Text:
        dlg->SetTitle(Text(WindowText(dialog)));
        break;
      case Change::Visible:
        if (IsWindowVisible(dialog)) {
          // Centred only on the change from hidden to shown, so a dialog the user has moved stays
          // where it is.
          if (!dlg->IsShown()) dlg->CentreOnParent();
          dlg->Show(true);
          dlg->Iconize(IsIconic(dialog) != FALSE);
        } else {
          dlg->Show(false);
        }
        break;
      case Change::Alpha:
        if (dlg->CanSetTransparent()) dlg->SetTransparent(GetWindowAlpha(dialog));
        break;
      case Change::Enabled:
        dlg->Enable(IsWindowEnabled(dialog) != FALSE);
        break;
      default:
        break;
    }
  }

  // A change of columns or rows rebuilds the whole list. The selection is applied in every case,
  // since ClearAll loses it along with the items.
  static void FillList(HWND list, wxListCtrl* l, Change what) {
    if (what != Change::ListSelection) {
      l->ClearAll();
      std::vector<std::string> cols = ListColumns(list);
      std::vector<int> widths = ListColumnWidths(list);
      for (std::size_t c = 0; c < cols.size(); ++c)
        l->InsertColumn(static_cast<long>(c), Text(cols[c]), wxLIST_FORMAT_LEFT, c < widths.size() ? widths[c] : 100);
      auto rows = ListRows(list);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        // InsertItem fills column 0 and creates the row, so the loop below starts at 1. Cells
        // beyond the last column are dropped.
        l->InsertItem(static_cast<long>(r), rows[r].empty() ? wxString() : Text(rows[r][0]));
        for (std::size_t c = 1; c < rows[r].size() && c < cols.size(); ++c)
          l->SetItem(static_cast<long>(r), static_cast<int>(c), Text(rows[r][c]));
      }
    }
    std::vector<int> selected = SelectedRows(list);
    for (long r = 0; r < l->GetItemCount(); ++r) {
      bool on = std::find(selected.begin(), selected.end(), static_cast<int>(r)) != selected.end();
      // The mask names both states, so rows that are not selected have them cleared.
      l->SetItemState(r, on ? wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED : 0,
                      wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    }
  }

  wxWindow* MakeControl(wxDialog* dlg, HWND dialog, HWND h, const DlgItemTemplate& item) {
    wxPoint pos = dlg->ConvertDialogToPixels(wxPoint(item.x, item.y));
    wxSize size = dlg->ConvertDialogToPixels(wxSize(item.cx, item.cy));
    int id = item.id;
    // Builds WM_COMMAND as a control would send it: id in the low word, notification code in the
    // high word, handle in lParam. Captured by value because the event handlers outlive this call.
    auto command = [dialog, h, id](WORD code) {
      SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), reinterpret_cast<LPARAM>(h));
    };
    switch (item.kind) {
      case ControlKind::Static: {
        long style = wxST_NO_AUTORESIZE | ((item.style & SS_SUNKEN) ? wxBORDER_SUNKEN : 0);
        auto* s = new wxStaticText(dlg, wxID_ANY, wxString(), pos, size, style);
        // Without SS_NOPREFIX an ampersand marks a mnemonic, as in a label.
        if (item.style & SS_NOPREFIX) s->SetLabelText(Text(item.text));
        else s->SetLabel(Text(item.text));
        return s;
      }
      case ControlKind::Edit: {
        long style = 0;
        if (item.style & ES_MULTILINE) style |= wxTE_MULTILINE;
        if (item.style & ES_READONLY) style |= wxTE_READONLY;
        if (item.style & ES_PASSWORD) style |= wxTE_PASSWORD;
        auto* e = new wxTextCtrl(dlg, wxID_ANY, Text(item.text), pos, size, style);
        // The new text is stored before EN_CHANGE is sent, so the dialog procedure already reads
        // the new value. Binding after construction keeps the initial text from being reported as
        // a change.
        e->Bind(wxEVT_TEXT, [h, e, command](wxCommandEvent&) {
          TextChangedByUser(h, e->GetValue().utf8_string());
          command(EN_CHANGE);
        });
        return e;
      }
      case ControlKind::Button: {
        const DWORD type = item.style & BS_TYPEMASK;
        wxButton* b = type == BS_COMMANDLINK || type == BS_DEFCOMMANDLINK
                          ? new wxCommandLinkButton(dlg, wxID_ANY, Text(item.text), wxString(), pos, size)
                          : new wxButton(dlg, wxID_ANY, Text(item.text), pos, size);
        if (item.style & BS_DEFPUSHBUTTON) b->SetDefault();
        b->Bind(wxEVT_BUTTON, [command](wxCommandEvent&) { command(BN_CLICKED); });
        return b;
      }
      case ControlKind::CheckBox: {
        auto* c = new wxCheckBox(dlg, wxID_ANY, Text(item.text), pos, size);
        c->Bind(wxEVT_CHECKBOX, [h, c, command](wxCommandEvent&) {
          CheckChangedByUser(h, c->GetValue() ? BST_CHECKED : BST_UNCHECKED);
          command(BN_CLICKED);
        });
        return c;
      }
      case ControlKind::RadioButton: {
        // WS_GROUP starts a new group, which the radio buttons created after it join until the
        // next one with that style.
        auto* r = new wxRadioButton(dlg, wxID_ANY, Text(item.text), pos, size, (item.style & WS_GROUP) ? wxRB_GROUP : 0);
        r->Bind(wxEVT_RADIOBUTTON, [h, command](wxCommandEvent&) {
          // wxWidgets sends this event for the button that gets selected, so the state is known to
          // be checked.
          CheckChangedByUser(h, BST_CHECKED);
          command(BN_CLICKED);
        });
        return r;
      }
      case ControlKind::GroupBox:
        return new wxStaticBox(dlg, wxID_ANY, Text(item.text), pos, size);
      case ControlKind::ListView: {
        long style = wxLC_REPORT | wxBORDER_SUNKEN | ((item.style & LVS_SINGLESEL) ? wxLC_SINGLE_SEL : 0);
        auto* l = new wxListCtrl(dlg, wxID_ANY, pos, size, style);
        l->Bind(wxEVT_LIST_ITEM_SELECTED, [h](wxListEvent& e) { SelectionChangedByUser(h, static_cast<int>(e.GetIndex())); });
        return l;
      }
      case ControlKind::ProgressBar:
        // The range of 100 holds until a Progress update sets the real one.
        return new wxGauge(dlg, wxID_ANY, 100, pos, size, wxGA_HORIZONTAL | wxGA_SMOOTH);
      case ControlKind::Icon:
        // For an icon the item's text is the name of the picture, not a label; names IconArt does
        // not know show the warning sign.
        return new wxStaticBitmap(dlg, wxID_ANY, wxArtProvider::GetBitmap(IconArt(item.text), wxART_MESSAGE_BOX), pos);
      case ControlKind::ComboBox: {
        auto* c = new wxComboBox(dlg, wxID_ANY, Text(item.text), pos, size);
        c->Bind(wxEVT_TEXT, [h, c, command](wxCommandEvent&) {
          TextChangedByUser(h, c->GetValue().utf8_string());
          command(EN_CHANGE);
        });
        return c;
      }
    }
    // Reached for a kind without a case above; Create then leaves the item without a widget.
    return nullptr;
  }

  std::map<HWND, Ui> dialogs_;
  std::map<HWND, HWND> owners_;  // control -> dialog
};

}  // namespace

// Only installs the backend; wxWidgets itself starts with the first dialog, WxAvailable or
// RunWxLoop.
void UseWxWidgets() { SetBackend(std::make_shared<WxBackend>()); }

bool WxAvailable() { return StartWx(); }

// Blocks until the main loop ends. Returns at once if wxWidgets cannot start or the caller is not
// on the GUI thread.
void RunWxLoop() {
  if (StartWx() && std::this_thread::get_id() == g_guiThread) wxTheApp->OnRun();
}

void ExitWxLoop() {
  // Queued rather than called directly, so that the loop is ended from the thread that runs it.
  if (wxTheApp) wxTheApp->CallAfter([] { wxTheApp->ExitMainLoop(); });
}

bool WxLoopRunning() { return g_started && wxTheApp && wxTheApp->IsMainLoopRunning(); }

}  // namespace q9dlg
