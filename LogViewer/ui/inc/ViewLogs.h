// The log view: a dialog that shows the suite's logs as one filtered,
// time-ordered list. It finds the known log files, lets the user choose
// files, levels, modules, a text and a time range, follows the files while
// they grow, finds and copies records, and starts the diagnostics report.
// The client program and the log viewer program both show it.
#pragma once

#include <wx/datectrl.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "CheckComboBox.h"
#include "Grippie.h"
#include "LogFilter.h"
#include "LogParser.h"
#include "LogViewText.h"

// Control and command identifiers of the view.
enum ViewLogsId {
  IDC_CLOSE = 1,
  IDC_LOGFILE = 1002,
  IDC_FILTER_GROUP = 24128,
  IDC_LIST = 25104,
  IDC_MODULE = 25109,
  IDC_FROM_DATE = 25110,
  IDC_FROM_TIME = 25111,
  IDC_TO_DATE = 25112,
  IDC_TO_TIME = 25113,
  IDC_FROM_CHECK = 25114,
  IDC_TO_CHECK = 25115,
  IDC_EXPORT = 25116,
  ID_COPY = 25117,
  ID_MENU_COPY = 25118,
  ID_FIND = 25123,
  ID_ESCAPE = 25124,
  IDC_MATCH_CASE = 25125,
  IDC_FIND_EDIT = 25126,
  IDC_FIND_NEXT = 25127,
  IDC_FIND_PREVIOUS = 25128,
  IDC_FIND_LABEL = 25129,
  IDC_SUBSTRING = 25131,
  IDC_LEVEL = 25134,
};

class CLogList;

class CViewLogs : public wxDialog, public CLogParser::CallbackIface {
 public:
  // The owner may give the initial names (file names checked at start, in every folder where they exist).
  CViewLogs(wxWindow* parent, std::vector<std::string> initialNames = {}, const wxIcon* icon = nullptr,
            q9logview::LogFolders folders = q9logview::GetLogFolders());
  ~CViewLogs() override;

  // CLogParser::CallbackIface (from the worker; 0 is delivered synchronously).
  void OnRecordsAdded(std::size_t count) override;
  void OnProgress(int percent) override;

  // The view's steps, public so that the program and tests can drive them.
  void FillLogFileList();
  void OnCbnSelchangeFilterComponent();
  void UpdateFilterControls();
  void OnLevelChange();
  void OnModuleChange();
  void OnFilterTextChange();
  void ApplyTimeRange();
  void OnNewRecords(std::size_t count);
  void OnLoadProgress(int percent);
  void FindNext(bool forward, bool fromTyping);
  void OnCopy();
  void OnFind();
  void OnEscape();
  void ResizeControls(int cx, int cy);

  // A record as the view copies it.
  static std::string FormatRecordText(const CLogRecord& record) { return q9logview::FormatRecordText(record); }

  CLogParser& Parser() { return m_parser; }
  CLogFilter& Filter() { return m_filter; }
  wxListCtrl* List() const;
  CCheckComboBox* Combo(int id) const;
  CGrippie* Grip() const { return m_grip; }
  bool IsLoading() const { return m_bLoading; }
  bool IsFollowingEnd() const { return m_bFollowEnd; }
  const std::vector<std::string>& OpenedPaths() const { return m_openedPaths; }
  bool IsRecordChecked(long item) const;
  // The text the list shows for an item's column ("" when the record is gone).
  std::string ItemText(long item, int column) const;

 private:
  friend class CLogList;
  void CreateControls();
  void EnableFilterControls(bool enable);
  void ShowSearchBar(bool show);
  // Closes whichever filter list is open; whether one was.
  bool CloseFilterLists();
  void SetFollowEnd(bool on) { m_bFollowEnd = on; }
  void OnListScrolled();
  void OnTimer(wxTimerEvent& e);
  void RunPendingNotices();
  void CopyToClipboard(const std::string& text);
  void MoveControlBy(int id, int dx, int dy);
  wxWindow* Item(int id) const { return FindWindow(id); }

  CLogFilter m_filter;
  CLogParser m_parser;
  q9logview::LogFolders m_folders;
  std::map<int, std::string> m_positionMap;  // log-file box position to path
  std::vector<std::string> m_openedPaths;
  std::vector<std::string> m_initialNames;
  // The records whose check box the user set; dropped with the records.
  std::unordered_set<const CLogRecord*> m_checked;
  bool m_bSearchShown = false;
  bool m_bLoading = true;
  bool m_bFollowEnd = true;
  int m_nPercent = 0;
  wxSize m_startSize;
  wxSize m_prevClient;
  CGrippie* m_grip = nullptr;
  int m_listRightMargin = 0;
  int m_listBottomMargin = 0;
  // Milliseconds of the times last put into the pickers (the pickers show seconds).
  int m_fromMs = 0;
  int m_toMs = 0;
  wxTimer m_loadingTimer;   // timer 1
  wxTimer m_refreshTimer;   // timer 3

  // Notices the worker hands to this thread and waits for.
  struct Notices {
    std::mutex lock;
    std::condition_variable done;
    std::deque<std::function<void()>> pending;
    std::uint64_t queued = 0, finished = 0;
    bool closing = false;
  };
  std::shared_ptr<Notices> m_notices = std::make_shared<Notices>();
};
