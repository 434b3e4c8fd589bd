// The shared log file: every program and library of the suite appends its
// lines to "logterminal.txt" in the user's temporary folder.
//
// Each line is "YYYY-MM-DD,HH:MM:SS:mmm, PID,TID,MODULE, " (UTC, the hour
// padded with a space) followed by the line of the logging site; line feeds
// are stored as CR LF. Lines are appended whole, each batch with one write, so
// they never mix: a line goes through a queue in shared memory, and one write
// carries the lines that the processes of one integrity level put there
// meanwhile (see sync/line_queue.h); a write returns when its line is in the
// file. Opening, rotating and clearing take the mutex
// "Halbrook_Log_File_Mutex_<level>" and pause the queue; a line the queue
// cannot take is written under the mutex. The file is copied to
// "logterminal.txt.bak" and emptied when it is larger than "MaxLogFileSize"
// (tested at open and at every 50th line). The level comes from "LogLevel"
// under the user's (then the machine's) Software\Halbrook\RemoteAccess\Logging
// key and is read again at the next line after the user's key changes: a
// change through the settings functions, of any of the user's processes, is
// seen by the user hive's shared change count, one made to the settings file
// in another way by the file's stamp, looked at once a second. The watch needs
// no thread and no notification of the system.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "m_log.h"
#include "m_object.h"
#include "m_sync.h"
#include "registry/registry.h"
#include "sync/line_queue.h"

constexpr const char* kLogSettingsKey = "Software\\Halbrook\\RemoteAccess\\Logging";
constexpr const char* kLogMutexName = "Halbrook_Log_File_Mutex";
constexpr const char* kLogFileName = "logterminal.txt";
constexpr DWORD kDefaultMaxLogFileSize = 0x500000;

// The level from the registry: "LogLevel" of the user, then of the machine,
// then the older "DebugLevel" values; 63 when none is set (a stored
// 0xFFFFFFFF counts as not set).
int ReadLogLevelSetting();
// The system description at the head of a new log file, followed by a line
// feed; with the browser's version lines unless told otherwise.
CString GetLogFileIntro(bool a_bBrowserLines = true);
// "language-COUNTRY" of the user's locale ("de-DE"); "en-US" when none is set.
CString GetLocaleNameForLog();
// Size of a file by its name; 0 and false when it does not exist.
bool GetFileSizeByName(const char* path, ULONGLONG* size);

class UFileErrorLogBase : public UObject, public IUErrorLog {
 public:
  UFileErrorLogBase();
  // "module_name" sets the module name; other names are ignored.
  int SetOption(const char* name, const char* value) override;
  // The prefix of a line written now by the calling thread.
  CString FormatLinePrefix();
  // The module name that every line of this process carries.
  const CString& GetModuleName() const { return m_csModuleName; }

 protected:
  // Writes the prefix into buf (at least 96 + module name bytes); returns its length.
  std::size_t FormatLinePrefixInto(char* buf, std::size_t size);
  // The start banner written after every open: location, locale and, at
  // detail level, the current log level.
  void WriteHeader();

  CString m_csModuleName;
  DWORD m_dwProcessId;
  DWORD m_dwSizeLimit = kDefaultMaxLogFileSize;
};

class UFileErrorLogEx : public UFileErrorLogBase {
 public:
  UFileErrorLogEx();
  ~UFileErrorLogEx() override;

  // Opens the file for appending and reads the settings; both arguments are
  // ignored. 0, or an error number when the log could not be opened.
  int Open(const char* moduleName, const char* mode) override;
  int Close() override;
  int WriteDataWithTitle(const char* title, const void* data, int length) override;
  int WriteData(const void* data, int length) override;
  int Write(const char* line) override;
  CString GetLogFileName() override;
  // The level; after a change of the user's settings the log is opened again
  // first, so the very next logging site already obeys a new level.
  int GetLogLevel() override;
  // Empties the file and starts it again with the intro.
  virtual int ClearLog();

  bool IsOpen() const { return m_fd >= 0; }
  // Whether the head of a new file carries the browser's version lines (it
  // does unless this is turned off before the log is opened).
  void SetIntroBrowserLines(bool a_bOn) { m_bIntroBrowserLines = a_bOn; }

 protected:
  int OpenFile();
  bool IsOverSizeLimit();
  void CountWrite();
  void CheckSettingsChanged();
  // Writes a line (prefix, head, text, tail; line feeds as CR LF) through the
  // queue, or under the mutex when the queue cannot take it, and counts it.
  // 1 written, 0 write failed, -1 closed, -2 dropped (not written in time).
  int WriteLine(const char* head, std::size_t headLength, const char* text, std::size_t textLength,
                const char* tail = nullptr);
  // Replaces the open file (-1: none); the caller holds the mutex.
  void SetFile(int fd);
  // Stops queued lines from being written (after those that wait now) until
  // ResumeQueue; the caller holds the mutex and the file is open.
  void PauseQueue();
  void ResumeQueue();
  // Writes bytes (line feeds as CR LF) after the prefix with one write; the caller holds the mutex.
  bool WriteLocked(const char* head, std::size_t headLength, const char* text, std::size_t textLength,
                   const char* tail = nullptr);
  // Acquires the log mutex: true when held (also after its holder died).
  bool Lock(DWORD milliseconds);
  void Unlock();

  std::unique_ptr<UMutex> m_pMutex;
  std::unique_ptr<q9sync::LineQueue> m_pQueue;
  CString m_csFilePath;
  std::string m_sFilePath;
  // The change count of the user's hive when the settings were last looked at.
  std::atomic<const std::atomic<std::uint64_t>*> m_pChangeCounter{nullptr};
  std::atomic<std::uint64_t> m_nSeenChanges{0};
  // When the settings file's stamp is looked at next (monotonic seconds).
  std::atomic<long long> m_nNextHiveLook{0};
  // Guards the two below: the settings key's content and the file's stamp
  // when the log was opened or last looked.
  std::mutex m_settingsLock;
  std::string m_sSettingsDigest;
  std::string m_sHiveStamp;
  std::atomic<int> m_fd{-1};
  // Held shared while a queued line is delivered through m_fd, so that the
  // file is not closed under it.
  std::shared_mutex m_fdLock;
  bool m_bQueuePaused = false;
  std::atomic<DWORD> m_nWriteCounter{0};
  bool m_bIntroBrowserLines = true;
};

// The class of a module's global log.
class UClientFileErrorLog : public UFileErrorLogEx {
 public:
  // Takes the module name when none is set yet, then opens.
  int Open(const char* moduleName, const char* mode) override;
};

// A module's log object: a UClientFileErrorLog that is the module's global
// log from its construction until its destruction. A module defines one
// static instance and opens it with its module name.
class UModuleFileLog {
 public:
  UModuleFileLog();
  ~UModuleFileLog();
  UModuleFileLog(const UModuleFileLog&) = delete;
  UModuleFileLog& operator=(const UModuleFileLog&) = delete;
  UClientFileErrorLog& log() { return m_log; }

 private:
  UClientFileErrorLog m_log;
};
