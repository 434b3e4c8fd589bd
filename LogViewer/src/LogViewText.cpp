/*
 * Turns log records into the strings that a list shows and copies, searches such strings, and
 * finds log files on disk. A record's level text is first reduced to a small type by GetLevelType,
 * and that type then picks a name or an image. One helper joins source, function and message for
 * both the entry column and the one-line record form. Copying, searching and the file lookup reach
 * rows and the disk through callbacks, so they work on whatever the caller supplies.
 */
#include "LogViewText.h"

#include <sys/stat.h>

#include <cstring>

#include "LogFilter.h"
#include "m_filelog.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_type_conversion.h"

namespace q9logview {

const LevelItem kLevelItems[5] = {{"Debug", 80}, {"Info", 48}, {"Warning", 2}, {"Error", 1}, {"User", 0}};

const ColumnInfo kColumns[kColumnCount] = {{"Type", 70},  {"Day", 70}, {"UTC Time", 80},   {"Module", 60},
                                           {"PID", 40},   {"TID", 40}, {"Log Entry", 600}, {"Filename", 200}};

// Folds the raw number into types 0 to 3: 2 and 17 both give 2, while 48 and 80 both give 3. Text
// that is no number gives -1, and so does a literal "-1"; anything below that counts as 0.
int GetLevelType(std::string_view level) {
  int ok = 0;
  int v = toInt(std::string(level).c_str(), -1, &ok);
  if (!ok) return -1;
  if (v >= 0 && v <= 2) return v;
  if (v >= 3 && v <= 31) return 2;
  if (v >= 32) return 3;
  if (v < -1) return 0;
  return -1;
}

// Takes types from GetLevelType as well as the raw values 48 and 80, so 3 and 48 share a name. An
// unknown level gives an empty string, never null, which lets callers build a std::string from it
// directly.
const char* GetLogLevelName(int level) {
  switch (level) {
    case 0:
      return "User";
    case 1:
      return "Error";
    case 2:
      return "Warning";
    case 3:
    case 48:
      return "Info";
    case 80:
      return "Debug";
    default:
      return "";
  }
}

// Types 0 to 3 are their own image index; the unknown type -1 takes the slot after them.
int LevelImage(int levelType) { return levelType < 0 ? 4 : levelType; }

namespace {
// "FILE(LINE), FUNCTION, MESSAGE" (the line only when asked for), each part left out when empty.
void AppendEntry(std::string& out, const CLogRecord& r, bool withLine) {
  // The line number hangs on the source file: without a source it is dropped too, even when asked
  // for.
  std::string_view source = r.GetSourceFile();
  if (!source.empty()) {
    out += source;
    if (withLine && !r.GetLine().empty()) {
      out += '(';
      out += r.GetLine();
      out += ')';
    }
    out += ", ";
  }
  if (!r.GetFunction().empty()) {
    out += r.GetFunction();
    out += ", ";
  }
  out += r.GetMessage();
}
}  // namespace

std::string EntryText(const CLogRecord& r) {
  std::string out;
  AppendEntry(out, r, true);
  return out;
}

std::string ColumnText(const CLogRecord& r, int column) {
  switch (column) {
    case kColType:
      return GetLogLevelName(GetLevelType(r.GetLevel()));
    case kColDay:
      return std::string(r.GetDate());
    case kColTime:
      return std::string(r.GetTime());
    case kColModule:
      return std::string(r.GetModule());
    case kColPid:
      return std::string(r.GetProcessId());
    case kColTid:
      return std::string(r.GetThreadId());
    case kColEntry:
      return EntryText(r);
    case kColFile:
      return std::string(r.GetFile());
    default:
      return {};
  }
}

// Text that already fills the width still gets one space, so neighbouring columns never run
// together. With width 15, "Error" gains 10 spaces and a 15-byte text grows to 16. Widths count
// bytes, not characters.
std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() >= width) out += ' ';
  else out.append(width - out.size(), ' ');
  return out;
}

std::string FormatRecordText(const CLogRecord& r) {
  std::string out = PadRight(GetLogLevelName(GetLevelType(r.GetLevel())), 15);
  std::string when(r.GetDate());
  when += ' ';
  when += r.GetTime();
  out += PadRight(when, 26);
  out += PadRight(r.GetModule(), 20);
  AppendEntry(out, r, false);
  return out;
}

// Four bytes is the least that holds "..." and the terminating zero. When false is returned the
// buffer has not been touched.
bool CopyText(const char* text, char* buffer, std::size_t size) {
  if (!text || !buffer || size < 4) return false;
  std::size_t n = std::strlen(text);
  if (n < size) {
    std::memcpy(buffer, text, n + 1);
    return true;
  }
  // With size 10 and a 12-byte text, 6 bytes are kept, and the dots and the zero fill the other 4.
  // text[keep] is the first byte dropped: if it is a UTF-8 continuation byte, the cut splits a
  // character, so keep moves back to that character's first byte and drops it whole.
  std::size_t keep = size - 4;
  // Not inside a character of several bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::memcpy(buffer, text, keep);
  std::memcpy(buffer + keep, "...", 4);
  return true;
}

// Rows 3, 4 and 7 give two lines, the gap mark, then the third line. A row whose text can't be had
// doesn't advance previous, so it leaves a gap mark as well.
std::string ComposeCopy(const std::vector<long>& selected, const std::function<bool(long, std::string*)>& textOf) {
  std::string out;
  long previous = -2;
  bool any = false;
  for (long i : selected) {
    std::string text;
    if (!textOf(i, &text)) continue;
    if (any && i != previous + 1) out += ". . .\r\n";
    out += text;
    out += "\r\n";
    previous = i;
    any = true;
  }
  return out;
}

// Returns the row's index, or -1 when nothing matches; the search stops at either end and does not
// wrap round.
long FindNextIndex(long count, long focused, bool forward, bool fromTyping, const std::string& text, bool matchCase,
                   const std::function<std::string(long)>& entryOf) {
  if (text.empty()) return -1;
  long i;
  if (forward) i = focused >= 0 ? focused : (fromTyping ? 0 : -1);
  else i = focused >= 0 ? focused : count;
  // A search from typing tests the focused row itself first, so a longer needle can stay on the
  // row it already matched. Otherwise the search steps off that row; going forward with no focus,
  // -1 becomes row 0.
  if (!fromTyping) i += forward ? 1 : -1;
  // Lowered once here because ContainsLowered is handed a needle already in lower case.
  std::string needle = matchCase ? text : LowerAscii(text);
  for (; i >= 0 && i < count; i += forward ? 1 : -1) {
    std::string entry = entryOf(i);
    bool found = matchCase ? entry.find(needle) != std::string::npos : ContainsLowered(entry, needle);
    if (found) return i;
  }
  return -1;
}

// A failure to get the user's temp folder leaves that field empty, and FindKnownLogFiles then
// skips the folder.
LogFolders GetLogFolders() {
  LogFolders f;
  try {
    f.userTemp = SAddBackslash(SGetTempPath()).GetString();
  } catch (...) {
  }
  f.systemTemp = SGetServiceTempFolder().GetString();
  f.systemLogs =
      SGetRegistryAsString(HKEY_LOCAL_MACHINE, kLogSettingsKey, "SystemLogFolder", "/var/log/q9").GetString();
  return f;
}

namespace {

// The file part is appended to a folder and may itself contain a subfolder; the display part is
// what the user's list entry starts with.
struct TableEntry {
  const char* file;
  const char* display;
};

const TableEntry kTableA[] = {
    {"logterminal.txt", "logterminal.txt"},
    {"q9dskctl.txt", "q9dskctl.txt"},
    {"q9dsklog.txt", "q9dsklog.txt"},
    {"q9OstrivelX.txt", "q9OstrivelX.txt"},
    {"q9Ostrivel.txt", "q9Ostrivel.txt"},
    {"q9InspHostCtrl.txt", "q9InspHostCtrl.txt"},
    {"q9Install.txt", "q9Install.txt"},
    {"q9dialserver.txt", "q9dialserver.txt"},
    {"q9mcertcheck.txt", "q9mcertcheck.txt"},
    {"FltRedirSrv.txt", "FltRedirSrv.txt"},
    {"q9NAHost.txt", "q9NAHost.txt"},
    {"Q9InspectorService.log", "Q9InspectorService.log"},
    {"q9NativeMessagingHost_000.log", "q9NativeMessagingHost_000_log"},
    {"q9NativeMessagingHost_001.log", "q9NativeMessagingHost_001_log"},
    {"q9NativeMessagingHost_002.log", "q9NativeMessagingHost_002_log"},
    {"q9NativeMessagingHost_003.log", "q9NativeMessagingHost_003_log"},
};

// Paths here are relative to the system log folder, unlike kTableA, whose bare names are tried in
// several temp folders.
const TableEntry kTableB[] = {
    {"temp/Q9InstServLog.txt", "Q9InstServLog.txt"},
    {"setupapi.log", "setupapi.log(XP)"},
    {"inf/setupapi.dev.log", "setupapi.dev.log(Vista)"},
    {"temp/q9dialserver.txt", "q9dialserver.txt"},
    {"temp/q9SystemHealthService_000.log", "q9SystemHealthService_000_log"},
    {"temp/q9SystemHealthService_001.log", "q9SystemHealthService_001_log"},
    {"temp/q9SystemHealthService_002.log", "q9SystemHealthService_002_log"},
    {"temp/q9SystemHealthService_003.log", "q9SystemHealthService_003_log"},
};

// An empty folder stays empty: a slash added to it would name the root directory and defeat the
// empty test in FindKnownLogFiles.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Results keep the table order, user folders first. The label tells apart files of the same name
// found in different folders.
std::vector<KnownLogFile> FindKnownLogFiles(const LogFolders& folders,
                                            const std::function<bool(const std::string&)>& exists) {
  std::vector<KnownLogFile> out;
  auto table = [&](const std::string& folder, const TableEntry* begin, const TableEntry* end, const char* label) {
    if (folder.empty()) return;
    for (const TableEntry* t = begin; t != end; ++t) {
      std::string path = folder + t->file;
      if (exists(path)) out.push_back({path, std::string(t->display) + " [" + label + "]"});
    }
  };
  std::string user = WithSlash(folders.userTemp);
  table(user, std::begin(kTableA), std::end(kTableA), "User");
  if (!user.empty()) table(user + "Low/", std::begin(kTableA), std::end(kTableA), "User Low");
  table(WithSlash(folders.systemLogs), std::begin(kTableB), std::end(kTableB), "System");
  std::string system = WithSlash(folders.systemTemp);
  // When both temp folders are the same, a second pass would list each file twice. Comparing after
  // WithSlash makes "/tmp" and "/tmp/" equal.
  if (LowerAscii(system) != LowerAscii(user)) table(system, std::begin(kTableA), std::end(kTableA), "System");
  return out;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a missing
// path does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Matches by prefix without regard to ASCII case, so "Q9INSTALL" fits "q9Install.txt [User]". An
// empty name in the list matches every display text.
bool MatchesInitialName(const std::string& display, const std::vector<std::string>& names) {
  std::string lower = LowerAscii(display);
  for (const std::string& n : names)
    if (lower.compare(0, n.size(), LowerAscii(n)) == 0) return true;
  return false;
}

}  // namespace q9logview
