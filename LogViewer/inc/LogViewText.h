// What the log view shows and copies, without a window: level types and
// names, the texts of the list's columns, the copied text, the find and the
// known log files. The view (CViewLogs) calls these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "LogRecord.h"

namespace q9logview {

// The level box's items, in order.
struct LevelItem {
  const char* name;
  int level;
};
extern const LevelItem kLevelItems[5];

// The record's level type: 0, 1 and 2 stay; 3 to 31 give 2, 32 and above 3,
// below -1 give 0; an empty or non-numeric level gives -1.
int GetLevelType(std::string_view level);
// "User", "Error", "Warning", "Info" (3 and 48), "Debug" (80); empty for any other value.
const char* GetLogLevelName(int level);
// The list's image of a level type (4 for -1).
int LevelImage(int levelType);

// The list's columns.
enum Column { kColType, kColDay, kColTime, kColModule, kColPid, kColTid, kColEntry, kColFile, kColumnCount };
struct ColumnInfo {
  const char* header;
  int width;
};
extern const ColumnInfo kColumns[kColumnCount];

// "FILE(LINE), FUNCTION, MESSAGE", each part left out when empty.
std::string EntryText(const CLogRecord& record);
// A column's text of a record.
std::string ColumnText(const CLogRecord& record, int column);

// The text padded with spaces to the width, or followed by one space when it reaches it already.
std::string PadRight(std::string_view text, std::size_t width);
// A record as the view copies it: type name (15), date and time (26),
// module (20), then "FILE, " and "FUNCTION, " when not empty and the message.
std::string FormatRecordText(const CLogRecord& record);

// Copies the text into a buffer of 'size' bytes: whole when it is shorter,
// else its first size - 4 bytes (not cutting a UTF-8 character) and "...";
// always terminated. False, copying nothing, for a null text or buffer or a
// size below 4.
bool CopyText(const char* text, char* buffer, std::size_t size);

// The copied text of the selected items (in index order): each record's text
// and CR LF, with ". . ." and CR LF before an item that does not directly
// follow the one copied before it. 'textOf' gives an item's text; false skips it.
std::string ComposeCopy(const std::vector<long>& selected, const std::function<bool(long, std::string*)>& textOf);

// The find: the index of the next item, from the focused one (-1: none), in
// the direction, whose log entry contains the text; -1 when none does.
// Typing searches forward from the focused item itself (the first item when
// none is focused); "Next" and "Previous" start one item further.
long FindNextIndex(long count, long focused, bool forward, bool fromTyping, const std::string& text, bool matchCase,
                   const std::function<std::string(long)>& entryOf);

// The known log files: table A (in the user's temporary folder, its "Low"
// folder and the system's temporary folder) and table B (under the machine's
// log folder).
struct KnownLogFile {
  std::string path;
  std::string display;  // "NAME [LABEL]"
};
struct LogFolders {
  std::string userTemp;      // ending with "/"
  std::string systemTemp;    // the service account's temporary folder; empty: none
  std::string systemLogs;    // the machine's log folder; empty: none
};
// The folders of this machine: the settings "SystemTempFolder" (default the
// suite's machine temporary folder) and "SystemLogFolder" (default
// "/var/log/q9") of the machine's logging key.
LogFolders GetLogFolders();
// The files of the tables that exist, in the view's order; 'exists' tells
// whether a path is a file.
std::vector<KnownLogFile> FindKnownLogFiles(const LogFolders& folders,
                                            const std::function<bool(const std::string&)>& exists);
bool IsRegularFile(const std::string& path);
// Whether the display text begins, ASCII case ignored, with one of the names.
bool MatchesInitialName(const std::string& display, const std::vector<std::string>& names);

}  // namespace q9logview
