/*
 * Runs the log viewer dialog: a virtual list over the parser's records, filter controls above it
 * and a search bar below. Ticked files go to m_parser, whose worker reports through OnRecordsAdded
 * and OnProgress; these hand the work to the dialog's thread, which updates the list and controls.
 * The filter controls write to m_filter, which the parser was given at construction, and then call
 * Refilter. While m_bLoading is set, UpdateFilterControls may overwrite the time and level
 * controls; afterwards they belong to the user. The destructor resets the parser before it closes
 * the notice queue.
 */
#include "ViewLogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/dateevt.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>

#include "DiagnosticsReport.h"
#include "TimePicker.h"
#include "m_exception.h"
#include "m_log.h"

using namespace q9logview;

namespace {

constexpr const char* kTitle = "Log Viewer";
// The loading timer refreshes the percentage in the title; the refresh timer looks for new log
// files and modules.
constexpr int kLoadingTimer = 1;
constexpr int kRefreshTimer = 3;
// The list's text buffer, as a list view hands it out.
constexpr std::size_t kItemTextBuffer = 260;
// How long the worker waits for this thread to take a synchronous notice.
constexpr auto kNoticeWait = std::chrono::seconds(10);

// Log text is UTF-8 in std::string and is converted at the border to wxWidgets. W reads a C
// string, so it stops at the first zero byte.
wxString W(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
std::string U(const wxString& s) { return std::string(s.utf8_str()); }

// Layout at the start (client pixels).
constexpr int kClientW = 1000, kClientH = 640;
constexpr int kRowH = 34;

}  // namespace

// The virtual list: only the rows on screen are asked for.
class CLogList : public wxListCtrl {
 public:
  CLogList(CViewLogs* view, const wxPoint& pos, const wxSize& size)
      : wxListCtrl(view, IDC_LIST, pos, size, wxLC_REPORT | wxLC_VIRTUAL | wxLC_HRULES | wxLC_VRULES), m_view(view) {}
  // Cell text for display passes through a buffer of kItemTextBuffer bytes. FindNext reads
  // ItemText directly, so this limit does not apply to searching.
  wxString OnGetItemText(long item, long column) const override {
    char buf[kItemTextBuffer];
    std::string text = m_view->ItemText(item, static_cast<int>(column));
    if (!CopyText(text.c_str(), buf, sizeof buf)) {
      Q9LOG_WARN("CViewLogs::CopyText", "invalid parameters");
      return wxString();
    }
    return W(buf);
  }
  bool OnGetItemIsChecked(long item) const override {
    return m_view->IsRecordChecked(item);
  }
  // The result is an index into the image list built in CreateControls; -1 shows no image, as for
  // a row whose record cannot be fetched.
  int OnGetItemImage(long item) const override {
    const CLogRecord* r = nullptr;
    if (!m_view->m_parser.GetLogRecord(static_cast<std::size_t>(item), &r) || !r) return -1;
    return LevelImage(GetLevelType(r->GetLevel()));
  }

 private:
  CViewLogs* m_view;
};

CViewLogs::CViewLogs(wxWindow* parent, std::vector<std::string> initialNames, const wxIcon* icon,
                     q9logview::LogFolders folders)
    : wxDialog(parent, wxID_ANY, kTitle, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
      m_parser(&m_filter, this),
      m_folders(std::move(folders)),
      m_initialNames(std::move(initialNames)),
      m_loadingTimer(this, kLoadingTimer),
      m_refreshTimer(this, kRefreshTimer) {
  // While this thread waits for the worker to stop, the worker's notices for it are taken.
  m_parser.SetWaitPump([this] { RunPendingNotices(); });
  if (icon && icon->IsOk()) SetIcon(*icon);
  m_nPercent = 0;
  m_bFollowEnd = true;
  CreateControls();
  SetClientSize(kClientW, kClientH);
  m_grip = new CGrippie(this);
  m_startSize = GetSize();
  SetMinSize(m_startSize);
  m_prevClient = GetClientSize();
  // These margins let ResizeControls keep the list's distance from the edges, so they are measured
  // before the size handler is bound. In a client of 1000 by 640 the list ends at pixels 991 and
  // 591, which gives 1000 - 991 - 1 = 8 and 640 - 591 - 1 = 48.
  wxRect listRect = List()->GetRect();
  m_listRightMargin = m_prevClient.x - listRect.GetRight() - 1;
  m_listBottomMargin = m_prevClient.y - listRect.GetBottom() - 1;
  Centre(wxBOTH);

  Bind(wxEVT_TIMER, &CViewLogs::OnTimer, this);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    wxSize c = GetClientSize();
    ResizeControls(c.x, c.y);
    e.Skip();
  });
  // The close event is not skipped, so OnEscape alone decides what closing does: end the modal
  // loop or hide the dialog.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnEscape(); });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnEscape(); }, IDC_CLOSE);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { RunDiagnosticsReport(this); }, IDC_EXPORT);
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnFilterTextChange(); }, IDC_SUBSTRING);
  Bind(wxEVT_TEXT, [this](wxCommandEvent&) { FindNext(true, true); }, IDC_FIND_EDIT);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { FindNext(true, false); }, IDC_FIND_NEXT);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { FindNext(false, false); }, IDC_FIND_PREVIOUS);
  for (int id : {IDC_FROM_CHECK, IDC_TO_CHECK})
    Bind(wxEVT_CHECKBOX, [this, id](wxCommandEvent&) {
      bool on = static_cast<wxCheckBox*>(Item(id))->GetValue();
      int date = id == IDC_FROM_CHECK ? IDC_FROM_DATE : IDC_TO_DATE;
      // A time picker's id is its date picker's id plus one. The same rule is used in
      // UpdateFilterControls and ApplyTimeRange, so the ids must stay in this order.
      Item(date)->Enable(on);
      Item(date + 1)->Enable(on);
      ApplyTimeRange();
    }, id);
  for (int id : {IDC_FROM_DATE, IDC_TO_DATE}) Bind(wxEVT_DATE_CHANGED, [this](wxDateEvent&) { ApplyTimeRange(); }, id);
  // The picker cannot show milliseconds. Those kept from the first record no longer fit a time set
  // by hand, so they are cleared before the range is applied.
  Bind(wxEVT_TIME_CHANGED, [this](wxDateEvent&) { m_fromMs = 0; ApplyTimeRange(); }, IDC_FROM_TIME);
  Bind(wxEVT_TIME_CHANGED, [this](wxDateEvent&) { m_toMs = 0; ApplyTimeRange(); }, IDC_TO_TIME);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnCopy(); }, ID_COPY);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnCopy(); }, ID_MENU_COPY);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnFind(); }, ID_FIND);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnEscape(); }, ID_ESCAPE);
  // Esc: in an open filter list it closes the list, in the search edit it
  // hides the search bar, elsewhere it closes.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() != WXK_ESCAPE) {
      // Without Skip, no other key would reach the focused control.
      e.Skip();
      return;
    }
    if (CloseFilterLists()) return;
    if (FindFocus() == Item(IDC_FIND_EDIT)) ShowSearchBar(false);
    else OnEscape();
  });
  wxAcceleratorEntry keys[] = {{wxACCEL_CTRL, 'C', ID_COPY}, {wxACCEL_CTRL, 'F', ID_FIND}};
  SetAcceleratorTable(wxAcceleratorTable(2, keys));

  CLogList* list = static_cast<CLogList*>(List());
  // A record's check box: the list is virtual, so the view keeps the marks.
  auto mark = [this, list](wxListEvent& e, bool on) {
    // Marks are kept by record pointer rather than by row, because a filter change puts other
    // records in the rows. The set must therefore be cleared when other files are opened.
    const CLogRecord* r = nullptr;
    if (m_parser.GetLogRecord(static_cast<std::size_t>(e.GetIndex()), &r) && r) {
      if (on) m_checked.insert(r);
      else m_checked.erase(r);
    }
    list->RefreshItem(e.GetIndex());
  };
  list->Bind(wxEVT_LIST_ITEM_CHECKED, [mark](wxListEvent& e) { mark(e, true); });
  list->Bind(wxEVT_LIST_ITEM_UNCHECKED, [mark](wxListEvent& e) { mark(e, false); });
  list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent& e) {
    wxMenu menu;
    menu.Append(ID_MENU_COPY, "Copy");
    PopupMenu(&menu);
    (void)e;
  });
  // A click on the last row turns following on and a click on another row turns it off; a click
  // below the rows changes nothing.
  list->Bind(wxEVT_LEFT_UP, [this, list](wxMouseEvent& e) {
    int flags = 0;
    long item = list->HitTest(e.GetPosition(), flags);
    if (item >= 0) SetFollowEnd(item == list->GetItemCount() - 1);
    e.Skip();
  });
  list->Bind(wxEVT_LIST_KEY_DOWN, [this](wxListEvent& e) {
    if (e.GetKeyCode() == WXK_END) SetFollowEnd(true);
    if (e.GetKeyCode() == WXK_UP) SetFollowEnd(false);
    e.Skip();
  });
  // The end of a scroll, on the list and on the part of it that scrolls.
  std::vector<wxWindow*> scrolled{list};
  for (wxWindow* child : list->GetChildren()) scrolled.push_back(child);
  // The event arrives before the list has moved, so the check is put off until the new top row can
  // be read.
  auto later = [this](wxEvent& e) {
    e.Skip();
    CallAfter([this] { OnListScrolled(); });
  };
  for (wxWindow* w : scrolled) {
    for (const auto& t : {wxEVT_SCROLLWIN_THUMBRELEASE, wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_LINEUP,
                          wxEVT_SCROLLWIN_PAGEDOWN, wxEVT_SCROLLWIN_PAGEUP, wxEVT_SCROLLWIN_BOTTOM, wxEVT_SCROLLWIN_TOP})
      w->Bind(t, [later](wxScrollWinEvent& e) { later(e); });
    w->Bind(wxEVT_MOUSEWHEEL, [later](wxMouseEvent& e) { later(e); });
  }

  // The start: title, filter controls, known files, timers, pickers, search bar.
  SetTitle(kTitle);
  UpdateFilterControls();
  Combo(IDC_MODULE)->ResetContent();
  FillLogFileList();
  CCheckComboBox* files = Combo(IDC_LOGFILE);
  for (int i = 0; i < files->GetCount(); ++i)
    if (MatchesInitialName(files->GetText(i), m_initialNames)) files->SetCheck(i, true);
  // Ticking in code does not go through the closing of the list, so the files chosen at the start
  // are opened by this direct call.
  OnCbnSelchangeFilterComponent();
  m_refreshTimer.Start(1000);
  static_cast<wxCheckBox*>(Item(IDC_FROM_CHECK))->SetValue(false);
  static_cast<wxCheckBox*>(Item(IDC_TO_CHECK))->SetValue(false);
  // This loop needs the four picker ids to be consecutive, from the first date to the last time.
  for (int id = IDC_FROM_DATE; id <= IDC_TO_TIME; ++id) Item(id)->Enable(false);
  for (int id : {IDC_FROM_TIME, IDC_TO_TIME}) static_cast<CTimePicker*>(Item(id))->SetFormat("h:mm tt");
  ShowSearchBar(false);
}

CViewLogs::~CViewLogs() {
  m_loadingTimer.Stop();
  m_refreshTimer.Stop();
  // The worker calls back into this dialog, so the parser is stopped while the members are still
  // alive. Closing the queue afterwards releases a worker that may still wait in OnRecordsAdded
  // and turns away later notices.
  m_parser.Reset();
  {
    std::lock_guard<std::mutex> g(m_notices->lock);
    m_notices->closing = true;
  }
  m_notices->done.notify_all();
}

void CViewLogs::CreateControls() {
  // The local W hides the text helper W() inside this method. Child windows made with plain new
  // belong to the dialog, which deletes them.
  int W = kClientW, H = kClientH;
  new wxStaticBox(this, IDC_FILTER_GROUP, "Filter", wxPoint(8, 4), wxSize(W - 16, 3 * (kRowH + 4) + 24));
  int y1 = 26, y2 = y1 + kRowH + 4, y3 = y2 + kRowH + 4;
  auto label = [this](const char* text, int x, int y) { new wxStaticText(this, wxID_ANY, text, wxPoint(x, y + 8)); };
  label("Log file:", 18, y1);
  auto* files = new CCheckComboBox(this, IDC_LOGFILE, wxPoint(90, y1), wxSize(330, kRowH));
  label("Levels:", 436, y1);
  auto* levels = new CCheckComboBox(this, IDC_LEVEL, wxPoint(496, y1), wxSize(180, kRowH));
  label("Module:", 692, y1);
  auto* modules = new CCheckComboBox(this, IDC_MODULE, wxPoint(756, y1), wxSize(W - 756 - 18, kRowH));
  label("Substring:", 18, y2);
  new wxTextCtrl(this, IDC_SUBSTRING, wxString(), wxPoint(90, y2), wxSize(330, kRowH));
  new wxCheckBox(this, IDC_FROM_CHECK, "Events from:", wxPoint(18, y3 + 6));
  new wxDatePickerCtrl(this, IDC_FROM_DATE, wxDefaultDateTime, wxPoint(130, y3), wxSize(140, kRowH));
  new CTimePicker(this, IDC_FROM_TIME, wxPoint(274, y3), wxSize(150, kRowH));
  new wxCheckBox(this, IDC_TO_CHECK, "Events to:", wxPoint(440, y3 + 6));
  new wxDatePickerCtrl(this, IDC_TO_DATE, wxDefaultDateTime, wxPoint(540, y3), wxSize(140, kRowH));
  new CTimePicker(this, IDC_TO_TIME, wxPoint(684, y3), wxSize(150, kRowH));

  // Repeats the group box's top and height and adds a gap: 4 + 3 * 38 + 24 + 8 = 150. A change to
  // the box has to be made here too.
  int listTop = 4 + 3 * (kRowH + 4) + 24 + 8;
  auto* list = new CLogList(this, wxPoint(8, listTop), wxSize(W - 16, H - listTop - 48));
  for (int c = 0; c < kColumnCount; ++c) list->AppendColumn(kColumns[c].header, wxLIST_FORMAT_LEFT, kColumns[c].width);
  list->EnableCheckBoxes(true);
  auto* images = new wxImageList(16, 16, true, 4);
  // The order matters: OnGetItemImage hands out positions in this list.
  for (wxArtID art : {wxART_INFORMATION, wxART_ERROR, wxART_WARNING, wxART_TIP, wxART_QUESTION})
    images->Add(wxArtProvider::GetBitmap(art, wxART_LIST, wxSize(16, 16)));
  // AssignImageList passes ownership to the list; SetImageList would leave the images for the
  // caller to delete.
  list->AssignImageList(images, wxIMAGE_LIST_SMALL);

  int by = H - 40;
  new wxStaticText(this, IDC_FIND_LABEL, "Find:", wxPoint(8, by + 8));
  new wxTextCtrl(this, IDC_FIND_EDIT, wxString(), wxPoint(50, by), wxSize(220, kRowH));
  new wxButton(this, IDC_FIND_NEXT, "Next", wxPoint(276, by), wxSize(80, kRowH));
  new wxButton(this, IDC_FIND_PREVIOUS, "Previous", wxPoint(360, by), wxSize(90, kRowH));
  new wxCheckBox(this, IDC_MATCH_CASE, "Match case", wxPoint(458, by + 6));
  auto* exportButton = new wxButton(this, IDC_EXPORT, "Export", wxPoint(W - 8 - 92 - 8 - 92, by), wxSize(92, kRowH));
  new wxButton(this, IDC_CLOSE, "Close", wxPoint(W - 8 - 92, by), wxSize(92, kRowH));
  exportButton->SetDefault();

  // The level number is stored as item data, from which OnLevelChange reads it back.
  for (const LevelItem& l : kLevelItems) levels->AddString(l.name, l.level);
  levels->onToggle = [this] { OnLevelChange(); };
  modules->onToggle = [this] { OnModuleChange(); };
  // Files are opened when the list closes, not at each tick, so several can be chosen for one
  // load. Levels and modules refilter at each toggle.
  files->onCloseUp = [this] { OnCbnSelchangeFilterComponent(); };
}

// Looked up by id on each call, so the result is null until CreateControls has made the list.
wxListCtrl* CViewLogs::List() const { return static_cast<wxListCtrl*>(FindWindow(IDC_LIST)); }

bool CViewLogs::IsRecordChecked(long item) const {
  const CLogRecord* r = nullptr;
  return m_parser.GetLogRecord(static_cast<std::size_t>(item), &r) && r && m_checked.count(r);
}

CCheckComboBox* CViewLogs::Combo(int id) const { return static_cast<CCheckComboBox*>(FindWindow(id)); }

std::string CViewLogs::ItemText(long item, int column) const {
  // The list asks for text while it draws, so a missing record is logged and shown as an empty
  // cell instead of letting the exception escape into wxWidgets.
  try {
    const CLogRecord* r = nullptr;
    if (!m_parser.GetLogRecord(static_cast<std::size_t>(item), &r) || !r)
      throw UException(-1, __FILE__, "CViewLogs::OnGetdispinfoList", __LINE__, "Failed to retrieve log record %ld", item);
    return ColumnText(*r, column);
  } catch (const UException& e) {
    Q9LOG_ERROR("CViewLogs::OnGetdispinfoList", "CViewLogs::OnGetdispinfoList() - EXCEPTION");
    Q9LOG_CAUGHT("CViewLogs::OnGetdispinfoList", e.GetMessage());
    return {};
  }
}

// ---- the worker's notices ----

void CViewLogs::OnRecordsAdded(std::size_t count) {
  // A nonzero count can be posted and taken later. Zero empties the list, and the worker must not
  // go on while the list still shows the old rows, so that case is waited for.
  if (count != 0) {
    CallAfter([this, count] { OnNewRecords(count); });
    return;
  }
  // Queueing and waiting here would block the very thread that has to run the notice.
  if (wxThread::IsMain()) {
    OnNewRecords(0);
    return;
  }
  // Delivered on this dialog's thread before the worker goes on.
  std::shared_ptr<Notices> n = m_notices;
  // The local shared pointer keeps the lock and the condition alive while the worker waits, even
  // if the dialog goes away meanwhile.
  std::unique_lock<std::mutex> g(n->lock);
  if (n->closing) return;
  // The ticket is this notice's place in the queue. With 4 queued and 3 finished it is 5, and the
  // wait ends when finished reaches 5, after the earlier notice and this one have run.
  std::uint64_t ticket = ++n->queued;
  n->pending.push_back([this] { OnNewRecords(0); });
  // The lock is released while the call is posted, because RunPendingNotices needs it to take the
  // notice.
  g.unlock();
  CallAfter([this] { RunPendingNotices(); });
  g.lock();
  // The condition is tested before sleeping, so a notice that finished while the lock was free is
  // not missed. After a timeout the worker goes on and the notice stays queued.
  n->done.wait_for(g, kNoticeWait, [&] { return n->finished >= ticket || n->closing; });
}

// Called from the posted event and from the parser's wait pump. Whichever comes first empties the
// queue in order, and a later call finds nothing to do.
void CViewLogs::RunPendingNotices() {
  std::shared_ptr<Notices> n = m_notices;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> g(n->lock);
      if (n->pending.empty()) return;
      task = std::move(n->pending.front());
      n->pending.pop_front();
    }
    // Runs without the lock, so the worker can queue more meanwhile. It is counted as finished
    // only afterwards, since that count is what lets the worker go on.
    task();
    {
      std::lock_guard<std::mutex> g(n->lock);
      ++n->finished;
    }
    n->done.notify_all();
  }
}

void CViewLogs::OnProgress(int percent) {
  CallAfter([this, percent] { OnLoadProgress(percent); });
}

// ---- steps ----

void CViewLogs::FillLogFileList() {
  std::vector<KnownLogFile> found = FindKnownLogFiles(m_folders, IsRegularFile);
  CCheckComboBox* box = Combo(IDC_LOGFILE);
  // The refresh timer comes here every second, so the box is rebuilt only when the number of files
  // or a path at some position has changed.
  if (static_cast<int>(found.size()) == box->GetCount()) {
    bool same = true;
    for (std::size_t i = 0; i < found.size() && same; ++i) {
      auto it = m_positionMap.find(static_cast<int>(i));
      same = it != m_positionMap.end() && it->second == found[i].path;
    }
    if (same) return;
  }
  box->ResetContent();
  m_positionMap.clear();
  for (const KnownLogFile& f : found) {
    int at = box->AddString(f.display);
    m_positionMap[at] = f.path;
    // The rebuild loses the ticks, so files that are already open get theirs back.
    if (std::find(m_openedPaths.begin(), m_openedPaths.end(), f.path) != m_openedPaths.end()) box->SetCheck(at, true);
  }
}

void CViewLogs::OnCbnSelchangeFilterComponent() {
  CCheckComboBox* box = Combo(IDC_LOGFILE);
  std::vector<std::string> paths;
  for (int i = 0; i < box->GetCount(); ++i) {
    if (!box->GetCheck(i)) continue;
    auto it = m_positionMap.find(i);
    if (it == m_positionMap.end()) {
      Q9LOG_ERRORF("CViewLogs::OnCbnSelchangeFilterComponent", "Unexpected: failed to Lookup log path by id(%1)", i);
      continue;
    }
    paths.push_back(it->second);
  }
  if (paths.empty()) {
    m_parser.Reset();
    m_checked.clear();
    List()->SetItemCount(0);
  } else if (paths != m_openedPaths) {
    // Set before UpdateFilterControls, which otherwise leaves the times and levels alone.
    m_bLoading = true;
    m_parser.Open(paths);
    // The marks point to records of the files opened before.
    m_checked.clear();
    // Done before UpdateFilterControls, so that the level boxes are drawn from the cleared filter.
    m_filter.ClearExclusions();
    UpdateFilterControls();
    m_loadingTimer.Start(100);
  }
  m_openedPaths = paths;
}

void CViewLogs::UpdateFilterControls() {
  CCheckComboBox* modules = Combo(IDC_MODULE);
  std::vector<std::string> names;
  m_parser.GetModules(&names);
  bool differ = static_cast<int>(names.size()) != modules->GetCount();
  for (int i = 0; i < modules->GetCount() && !differ; ++i) {
    std::string text = modules->GetText(i);
    // Records without a module have an empty name, which the box shows as kNoModuleName; it is
    // turned back before comparing.
    if (text == kNoModuleName) text.clear();
    differ = std::find(names.begin(), names.end(), text) == names.end();
  }
  if (differ) {
    modules->ResetContent();
    for (const std::string& m : names) modules->SetCheck(modules->AddString(m.empty() ? kNoModuleName : m), true);
  }
  // The refresh timer also calls this method. Past this point it would undo the user's choices, so
  // the rest runs only during a load.
  if (!m_bLoading) return;
  SYSTEMTIME first, last;
  if (m_parser.GetTimeRange(&first, &last)) {
    auto put = [this](int dateId, const SYSTEMTIME& t) {
      // SYSTEMTIME counts months from 1 and wxDateTime from 0, so March, 3, becomes 2.
      wxDateTime when(t.wDay, static_cast<wxDateTime::Month>(t.wMonth - 1), t.wYear, t.wHour, t.wMinute, t.wSecond);
      static_cast<wxDatePickerCtrl*>(Item(dateId))->SetValue(when);
      static_cast<CTimePicker*>(Item(dateId + 1))->SetValue(when);
    };
    // A ticked box means that the user has set this end of the range, so it is not overwritten.
    if (!static_cast<wxCheckBox*>(Item(IDC_FROM_CHECK))->GetValue()) {
      put(IDC_FROM_DATE, first);
      m_fromMs = first.wMilliseconds;
    }
    if (!static_cast<wxCheckBox*>(Item(IDC_TO_CHECK))->GetValue()) {
      put(IDC_TO_DATE, last);
      m_toMs = last.wMilliseconds;
    }
  }
  CCheckComboBox* levels = Combo(IDC_LEVEL);
  // Everything is ticked first, then the excluded levels are cleared. The match ignores case and
  // needs only the start of the item's text, so a level named "warn" would clear an item
  // "Warning"; the first match wins.
  for (int i = 0; i < levels->GetCount(); ++i) levels->SetCheck(i, true);
  for (int level : m_filter.GetLevels()) {
    std::string name = LowerAscii(GetLogLevelName(level));
    if (name.empty()) continue;
    for (int i = 0; i < levels->GetCount(); ++i)
      if (LowerAscii(levels->GetText(i)).compare(0, name.size(), name) == 0) {
        levels->SetCheck(i, false);
        break;
      }
  }
}

void CViewLogs::OnLevelChange() {
  CCheckComboBox* levels = Combo(IDC_LEVEL);
  for (int i = 0; i < levels->GetCount(); ++i) {
    int level = static_cast<int>(levels->GetItemData(i));
    // The filter holds what is hidden, not what is shown: a ticked level is removed from it and an
    // unticked one added. One Refilter follows after the loop.
    if (levels->GetCheck(i)) m_filter.RemoveLevel(level);
    else m_filter.AddLevel(level);
  }
  m_parser.Refilter();
}

void CViewLogs::OnModuleChange() {
  CCheckComboBox* modules = Combo(IDC_MODULE);
  for (int i = 0; i < modules->GetCount(); ++i) {
    if (modules->GetCheck(i)) m_filter.RemoveModule(modules->GetText(i));
    else m_filter.AddModule(modules->GetText(i));
  }
  m_parser.Refilter();
}

void CViewLogs::OnFilterTextChange() {
  m_filter.SetText(U(static_cast<wxTextCtrl*>(Item(IDC_SUBSTRING))->GetValue()));
  m_parser.Refilter();
}

void CViewLogs::ApplyTimeRange() {
  auto bound = [this](int checkId, int dateId, int ms) {
    // The time stays all zero when the box is unticked or a picker holds no valid value.
    SYSTEMTIME t{};
    if (!static_cast<wxCheckBox*>(Item(checkId))->GetValue()) return t;
    wxDateTime date = static_cast<wxDatePickerCtrl*>(Item(dateId))->GetValue();
    // Only the hour, minute and second are used from the time picker; its own date is ignored in
    // favour of the date picker's.
    wxDateTime time = static_cast<CTimePicker*>(Item(dateId + 1))->GetValue();
    if (!date.IsValid() || !time.IsValid()) return t;
    t.wYear = static_cast<std::uint16_t>(date.GetYear());
    t.wMonth = static_cast<std::uint16_t>(date.GetMonth() + 1);
    t.wDay = static_cast<std::uint16_t>(date.GetDay());
    t.wHour = static_cast<std::uint16_t>(time.GetHour());
    t.wMinute = static_cast<std::uint16_t>(time.GetMinute());
    t.wSecond = static_cast<std::uint16_t>(time.GetSecond());
    t.wMilliseconds = static_cast<std::uint16_t>(ms);
    return t;
  };
  m_filter.SetTimeRange(bound(IDC_FROM_CHECK, IDC_FROM_DATE, m_fromMs), bound(IDC_TO_CHECK, IDC_TO_DATE, m_toMs));
  m_parser.Refilter();
}

void CViewLogs::OnNewRecords(std::size_t count) {
  wxListCtrl* list = List();
  // The count is the new total, not the number added. Zero marks a fresh start: following is
  // turned on again and, through item -1, the selection and focus are cleared on all rows.
  if (count == 0) {
    m_bFollowEnd = true;
    list->SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    list->SetItemCount(0);
  } else {
    list->SetItemCount(static_cast<long>(count));
  }
  if (list->GetItemCount() > 0 && m_bFollowEnd) list->EnsureVisible(list->GetItemCount() - 1);
}

void CViewLogs::OnLoadProgress(int percent) {
  m_nPercent = percent;
  if (percent > 99) {
    m_loadingTimer.Stop();
    SetTitle(kTitle);
    EnableFilterControls(true);
    // Must run before m_bLoading is cleared, or the final time range and level ticks would not be
    // filled in.
    UpdateFilterControls();
    m_bLoading = false;
  } else if (m_bLoading) {
    EnableFilterControls(false);
  }
}

void CViewLogs::EnableFilterControls(bool enable) {
  // The Export button stands for all five controls, which are switched together. Repeated progress
  // notices therefore return here without touching them.
  if (Item(IDC_EXPORT)->IsEnabled() == enable) return;
  for (int id : {IDC_LEVEL, IDC_LOGFILE, IDC_MODULE, IDC_SUBSTRING, IDC_EXPORT}) Item(id)->Enable(enable);
}

void CViewLogs::OnListScrolled() {
  // On when the last row is on screen: the thumb at the bottom, or nothing to scroll.
  wxListCtrl* list = List();
  long count = list->GetItemCount();
  // With 100 rows and 20 to a page, top row 80 turns following on and top row 79 turns it off.
  m_bFollowEnd = count == 0 || list->GetTopItem() + list->GetCountPerPage() >= count;
}

void CViewLogs::FindNext(bool forward, bool fromTyping) {
  std::string text = U(static_cast<wxTextCtrl*>(Item(IDC_FIND_EDIT))->GetValue());
  if (text.empty()) return;
  wxListCtrl* list = List();
  // This is -1 when no row has the focus.
  long focused = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
  list->SetItemState(focused, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  bool matchCase = static_cast<wxCheckBox*>(Item(IDC_MATCH_CASE))->GetValue();
  long found = FindNextIndex(list->GetItemCount(), focused, forward, fromTyping, text, matchCase,
                             [this](long i) { return ItemText(i, kColEntry); });
  if (found < 0) {
    wxBell();
    return;
  }
  list->SetItemState(found, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  list->EnsureVisible(found);
}

void CViewLogs::OnCopy() {
  wxListCtrl* list = List();
  std::vector<long> selected;
  for (long i = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i >= 0;
       i = list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    selected.push_back(i);
  if (selected.empty()) return;
  // Returning false tells ComposeCopy that this row has no record to give.
  std::string text = ComposeCopy(selected, [this](long i, std::string* out) {
    const CLogRecord* r = nullptr;
    if (!m_parser.GetLogRecord(static_cast<std::size_t>(i), &r) || !r) return false;
    *out = FormatRecordText(*r);
    return true;
  });
  CopyToClipboard(text);
}

void CViewLogs::CopyToClipboard(const std::string& text) {
  // The locker opens the clipboard and closes it again when it goes out of scope, also on the
  // early return.
  wxClipboardLocker locker;
  if (!locker) {
    Q9LOG_ERROR("CViewLogs::CopyToClipboard", "Can not open clipboard");
    return;
  }
  wxTheClipboard->SetData(new wxTextDataObject(W(text)));  // the clipboard owns it
}

void CViewLogs::OnFind() {
  wxTextCtrl* edit = static_cast<wxTextCtrl*>(Item(IDC_FIND_EDIT));
  // With the bar already open, the old text is selected so that typing replaces it.
  if (m_bSearchShown) {
    edit->SetFocus();
    edit->SelectAll();
    return;
  }
  ShowSearchBar(true);
  edit->SetFocus();
}

void CViewLogs::ShowSearchBar(bool show) {
  for (int id : {IDC_FIND_LABEL, IDC_FIND_EDIT, IDC_FIND_NEXT, IDC_FIND_PREVIOUS, IDC_MATCH_CASE}) Item(id)->Show(show);
  m_bSearchShown = show;
}

bool CViewLogs::CloseFilterLists() {
  bool closed = false;
  for (int id : {IDC_LOGFILE, IDC_LEVEL, IDC_MODULE}) {
    CCheckComboBox* box = Combo(id);
    // The result tells the Esc handler whether a list was closed; if so, that key press does
    // nothing more.
    if (!box || !box->IsDroppedDown()) continue;
    box->HidePopup(true);
    closed = true;
  }
  return closed;
}

void CViewLogs::OnEscape() {
  // A list still open goes first: the dialog's end must not find its popup shown.
  CloseFilterLists();
  m_loadingTimer.Stop();
  m_refreshTimer.Stop();
  List()->SetItemCount(0);
  // A modal dialog has to leave its own event loop with EndModal; a modeless one is just hidden.
  if (IsModal()) EndModal(IDC_CLOSE);
  else Hide();
}

void CViewLogs::MoveControlBy(int id, int dx, int dy) {
  wxWindow* w = Item(id);
  if (!w) return;
  w->Move(w->GetPosition() + wxPoint(dx, dy));
  w->Refresh();
}

void CViewLogs::ResizeControls(int cx, int cy) {
  wxListCtrl* list = List();
  // Size events can come before the list exists or with an empty client area, and neither gives a
  // usable layout.
  if (!list || cx <= 0 || cy <= 0) return;
  // Buttons move by the change since the last call, so m_prevClient must be updated at the end.
  // Going from 1000 by 640 to 1100 by 700 moves Close by 100 and 60, and the list becomes 1100 - 8
  // - 8 = 1084 wide and 700 - 150 - 48 = 502 high.
  int dx = cx - m_prevClient.x, dy = cy - m_prevClient.y;
  wxRect l = list->GetRect();
  list->SetSize(l.x, l.y, cx - l.x - m_listRightMargin, cy - l.y - m_listBottomMargin);
  wxWindow* group = Item(IDC_FILTER_GROUP);
  wxRect g = group->GetRect();
  group->SetSize(g.x, g.y, cx - g.x - m_listRightMargin, g.height);
  for (int id : {IDC_CLOSE, IDC_EXPORT}) MoveControlBy(id, dx, dy);
  // The search controls move even while hidden, so they are in place when the bar is shown.
  for (int id : {IDC_FIND_LABEL, IDC_FIND_EDIT, IDC_FIND_NEXT, IDC_FIND_PREVIOUS, IDC_MATCH_CASE}) MoveControlBy(id, 0, dy);
  if (m_grip) m_grip->Place(wxSize(cx, cy));
  m_prevClient = wxSize(cx, cy);
}

void CViewLogs::OnTimer(wxTimerEvent& e) {
  if (e.GetId() == kLoadingTimer) {
    SetTitle(wxString::Format("Loading...Please wait (%d%%)", m_nPercent));
    return;
  }
  // Refilling a box while its list is open would change the items under the user's hand, so this
  // refresh is left to a later tick.
  if (Combo(IDC_LOGFILE)->IsDroppedDown() || Combo(IDC_LEVEL)->IsDroppedDown() || Combo(IDC_MODULE)->IsDroppedDown())
    return;
  FillLogFileList();
  UpdateFilterControls();
}
