// UFileErrorLog: the file logger of a program that keeps a log file of its
// own (the browser-launched host's "q9NAHost.txt", the DNS relay service's
// "FltRedirSrv.txt") instead of the shared log.
//
// Lines have the shared log's form ("YYYY-MM-DD,HH:MM:SS:mmm, PID,TID,MODULE, "
// and the line of the logging site; line feeds stored as CR LF). Unlike the
// shared log it locks only inside its process: one lock serialises every
// operation on the file. The size limit "MaxLogFileSize" (user's
// Software\Halbrook\RemoteAccess\Logging, default 5 MiB) is tested at every
// 50th write; a file over it is renamed to the same name followed by ".bak"
// (replacing an older one) and a new file begins, with the system description
// and the start banner. When the rename fails the file is kept and written on.
//
// The file is opened never through a symbolic link and only when it is a
// regular file of the user's own; a new file is made with mode 0600.
#pragma once

#include <cstdio>
#include <mutex>

#include "m_filelog.h"

class UFileErrorLog : public UFileErrorLogBase {
 public:
  // Level 1, size limit 0x500000, closed.
  UFileErrorLog();
  ~UFileErrorLog() override;
  UFileErrorLog(const UFileErrorLog&) = delete;
  UFileErrorLog& operator=(const UFileErrorLog&) = delete;

  // Opens the file (UTF-8 path; "log.txt" when null or empty) with the mode
  // ("a" appends, "w" starts the file anew), after reading the level and the
  // size limit. 0 (also when a file is open already) or the system error code.
  int Open(const char* fileName, const char* mode) override;
  // Flushes and closes the file; 0.
  int Close() override;
  int CloseFile() { return Close(); }
  // The prefix and the line; the line's length, -1 without a file or when the write failed.
  int Write(const char* line) override;
  // The raw-data writer: the bytes as they are and two line ends. The count,
  // -1 without a file; throws UException "fwrite() failed (error)" or
  // "_ftprintf() failed (error)" when the file takes less.
  int WriteLogByte(const void* data, int length);
  int WriteData(const void* data, int length) override { return WriteLogByte(data, length); }
  // The prefix, "4,,,, ", the title, the bytes and one line end; the count,
  // -1 without a file or on a failed write.
  int WriteDataWithTitle(const char* title, const void* data, int length) override;
  CString GetLogFileName() override;

  bool IsOpen();
  // Writes counted since the logger was made (each line, raw block and titled block).
  unsigned WriteCount();

 private:
  int OpenLocked(const char* mode);
  // Writes bytes with line feeds as CR LF; false when the file took less.
  bool Put(const char* text, std::size_t length);
  bool PutPrefix();
  void CountWrite();

  std::recursive_mutex m_lock;
  CString m_csFileName;
  std::FILE* m_pFile = nullptr;
  unsigned m_nWriteCounter = 0;
  bool m_bRotating = false;
};
