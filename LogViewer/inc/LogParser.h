// The log reader: keeps the records of several log files in one list sorted
// by time, with the records that pass the filter beside it, and goes on
// reading the files on a worker thread while they grow (a pass every 500 ms,
// or at once when asked to reload or refilter).
//
// Only whole lines are read: a line still being written waits for the next
// pass. A file that became shorter, or another file under the same name, or
// one whose first bytes changed (emptied by rotation and written again) is
// read again from its start. Large reads are split among several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogFilter.h"
#include "LogRecord.h"
#include "logtime.h"

class CLogParser {
 public:
  // How the parser reports to its owner. Calls come from the worker thread,
  // except OnRecordsAdded(0) of Open and Reset, which comes from the caller's.
  class CallbackIface {
   public:
    virtual ~CallbackIface() = default;
    // The new number of records that pass the filter; 0: the list was emptied.
    virtual void OnRecordsAdded(std::size_t count) = 0;
    virtual void OnProgress(int percent) = 0;
  };

  // The filter is the owner's and must outlive the parser.
  explicit CLogParser(CLogFilter* filter, CallbackIface* callback = nullptr);
  ~CLogParser();
  CLogParser(const CLogParser&) = delete;
  CLogParser& operator=(const CLogParser&) = delete;

  // While the owner's thread waits for the worker to end, this runs between
  // short waits, so that what the worker hands to that thread meanwhile (a
  // synchronous notice) is delivered instead of holding both up.
  void SetWaitPump(std::function<void()> pump);

  // How often the files are looked at (500 ms unless changed; tests go faster).
  void SetPollInterval(std::chrono::milliseconds interval);

  // Reads the files afresh, each from its start; false for an empty list or
  // when no worker can be started.
  bool Open(const std::vector<std::string>& paths);
  // Stops reading and drops every record; the file list is kept. Its
  // OnRecordsAdded(0) comes after the worker ended: the owner's last notice.
  void Reset();
  // Stops the worker: waits up to 10 seconds, then lets it go (logged).
  void StopThread();
  // After a change of the filter: the worker rebuilds the filtered list.
  void Refilter();

  // The filtered record at the index; false (logged) beyond the end.
  bool GetLogRecord(std::size_t index, const CLogRecord** record) const;
  // The module names seen so far, in ascending byte order (the empty name included).
  bool GetModules(std::vector<std::string>* names) const;
  // The times of the first and the last record that have one.
  bool GetTimeRange(q9logview::SYSTEMTIME* first, q9logview::SYSTEMTIME* last) const;
  std::size_t GetRecordCount() const;
  std::size_t GetTotalCount() const;
  // Read passes finished since construction (for waiting on the reader).
  std::uint64_t CompletedPasses() const;

  struct State;

 private:
  void StartThread();

  std::shared_ptr<State> m_state;
  std::thread m_worker;
  std::function<void()> m_pump;
};
