// The .inf reader and the install-section engine.
#include "setupapi/setupapi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "version/version.h"

namespace {

// 4194304 bytes, the bound for .inf files and for INI files alike, since both are read into memory
// whole.
constexpr std::size_t kMaxInfSize = 4u << 20;
// Shared by copies, deletes and renames. Attempts count from 0, so an operation runs at most 51
// times however often the callback asks for a retry.
constexpr int kMaxCopyRetries = 50;

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values that bytes above 0x7F have
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// ParseLine gives each line at least one field, so "Key=" has a single empty one. number is the
// physical line on which a continued line began.
struct InfLine {
  std::string key;
  bool hasKey = false;
  std::vector<std::string> fields;  // quotes removed, %strings% not yet replaced
  int number = 0;
};

// Sections of the same name, in whatever letter case, run together into one list in file order.
// The engine keeps pointers to these lines, so the file must not change or go away while a section
// is being installed.
struct InfFile {
  std::string path;
  std::map<std::string, std::vector<InfLine>> sections;  // by lower-case name
  const std::vector<InfLine>* Section(const std::string& name) const {
    auto it = sections.find(Lower(name));
    return it == sections.end() ? nullptr : &it->second;
  }
};

// Splits one logical line into key and fields: commas and "=" outside quotes
// separate, "" inside quotes is a quote.
InfLine ParseLine(const std::string& text, int number) {
  // For example Name="a, b",c gives the key Name and the fields "a, b" and "c": the comma inside
  // the quotes does not separate.
  InfLine line;
  line.number = number;
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false, sawQuote = false;
  std::size_t keyEnd = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // A doubled quote counts as a character only while inside quotes, so "a""b" gives a"b, while
      // "" on its own opens and closes an empty field.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        cur.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
        sawQuote = true;
      }
    } else if (!quoted && c == '=' && keyEnd == std::string::npos && parts.empty()) {
      line.key = Trim(cur);
      line.hasKey = true;
      keyEnd = i;
      cur.clear();
      sawQuote = false;
    } else if (!quoted && c == ',') {
      // Blanks inside quotes belong to the value, so only a field without quotes is trimmed.
      parts.push_back(sawQuote ? cur : Trim(cur));
      cur.clear();
      sawQuote = false;
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(sawQuote ? cur : Trim(cur));
  line.fields = std::move(parts);
  return line;
}

// Builds logical lines out of physical ones and files them under their section. On an error the
// file object may be half filled, and the caller has to discard it.
DWORD ReadInf(const std::string& path, InfFile& inf, UINT* errorLine) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A NUL byte means that this is not single-byte or UTF-8 text; UTF-16 text with Latin letters is
  // turned away here as well.
  if (data.size() > kMaxInfSize || data.find('\0') != std::string::npos) return ERROR_INVALID_DATA;
  // With the UTF-8 mark left in place, the first line would not begin with "[" and its section
  // would not be recognised.
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
  inf.path = path;
  std::string current;
  bool inSection = false;
  std::string logical;
  int number = 0, start = 0;
  std::size_t pos = 0;
  // The bound is inclusive so that a last line without a newline is handled. After a final newline
  // one more, empty line is read: it completes a continuation that is still open and otherwise
  // does nothing.
  while (pos <= data.size()) {
    std::size_t end = data.find('\n', pos);
    std::string raw = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? data.size() + 1 : end + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // A comment starts at ';' outside quotes; '\' ending a line continues it.
    bool quoted = false;
    std::size_t cut = raw.size();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"') quoted = !quoted;
      else if (raw[i] == ';' && !quoted) {
        cut = i;
        break;
      }
    }
    std::string text = raw.substr(0, cut);
    std::string trimmed = Trim(text);
    if (logical.empty()) start = number;
    // The parts are trimmed and joined without a blank, so "CopyFiles=A,\" followed by "  B" reads
    // as CopyFiles=A,B. A backslash before a closing quote is not the last character and so
    // continues nothing.
    if (!trimmed.empty() && trimmed.back() == '\\') {
      trimmed.pop_back();
      logical += trimmed;
      continue;
    }
    logical += trimmed;
    std::string line = Trim(logical);
    logical.clear();
    if (line.empty()) continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      if (close == std::string::npos) {
        if (errorLine) *errorLine = static_cast<UINT>(start);
        return ERROR_BAD_SECTION_NAME_LINE;
      }
      current = Lower(Trim(line.substr(1, close - 1)));
      // A name seen before keeps its lines, and what follows is added to them.
      inf.sections[current];  // an empty section exists too
      inSection = true;
      continue;
    }
    if (!inSection) {
      if (errorLine) *errorLine = static_cast<UINT>(start);
      return ERROR_EXPECTED_SECTION_NAME;
    }
    inf.sections[current].push_back(ParseLine(line, start));
  }
  return ERROR_SUCCESS;
}

std::mutex g_resolverLock;
// Kept per thread, so installations on different threads do not overwrite each other's reason.
thread_local std::string t_refusal;
std::function<std::string(long)> g_resolver;

// A name from the .inf that is to stay below its folder: relative, no "..",
// no control characters.
bool IsSafeRelative(const std::string& name) {
  // Examples: "sub\a.dll" and "a..b" pass; "/etc/x", "C:\x", "a/../b" and an empty name do not.
  // Both kinds of slash separate parts, because callers may pass names before or after Native.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  std::string part;
  // The loop runs one step past the end with a slash made up for it, so that the last part is
  // checked like the others.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    char c = i < name.size() ? name[i] : '/';
    if (static_cast<unsigned char>(c) < 0x20 || c == ':') return false;
    if (c == '/' || c == '\\') {
      if (part == "..") return false;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return true;
}

std::string Native(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// An empty folder gives the bare name, which then counts from the working directory.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The state of one SetupInstallFromInfSectionA call. Each directive has a method that returns 0 or
// the first error it meets; what was done before the error stays done. inf is a reference, so the
// opened file must outlive the engine, and strings must be filled before text is expanded.
struct Engine {
  const InfFile& inf;
  std::string sourceRoot;
  HWND owner;
  UINT copyFlags;
  PSP_FILE_CALLBACK_A callback;
  void* context;
  std::map<std::string, std::string> strings;

  // %name% from [Strings], %n% folder ids, %% a percent sign.
  std::string Expand(const std::string& text) const {
    // Replacements are not scanned again, so a string whose value holds a percent sign cannot
    // start another replacement. With a system folder of /w/sys, "%11%\a" gives "/w/sys\a"; the
    // backslash is left for Native to turn.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out.push_back(text[i]);
        continue;
      }
      std::size_t close = text.find('%', i + 1);
      // A percent sign without a partner is plain text: "50%" stays "50%".
      if (close == std::string::npos) {
        out.append(text, i, std::string::npos);
        break;
      }
      std::string name = text.substr(i + 1, close - i - 1);
      if (name.empty()) {
        // A name in [Strings] goes before a folder id of the same digits. What is neither keeps
        // its percent signs, so the unknown name stays visible in the result.
        out.push_back('%');
      } else if (auto it = strings.find(Lower(name)); it != strings.end()) {
        out += it->second;
      } else {
        char* end = nullptr;
        long id = std::strtol(name.c_str(), &end, 10);
        std::string folder = end && !*end ? q9setup::FolderOfId(id, sourceRoot) : std::string();
        out += folder.empty() ? "%" + name + "%" : folder;
      }
      i = close;
    }
    return out;
  }

  // A field that is not there reads as empty, which lets the steps take optional fields without
  // checking the count. Where absent and empty differ, the step looks at fields.size() itself.
  std::string Field(const InfLine& line, std::size_t index) const {
    return index < line.fields.size() ? Expand(line.fields[index]) : std::string();
  }

  // The sections a directive names, from all of its lines.
  std::vector<std::string> Names(const std::vector<const InfLine*>& lines) const {
    std::vector<std::string> names;
    for (const InfLine* l : lines)
      for (std::size_t i = 0; i < l->fields.size(); ++i) {
        std::string n = Field(*l, i);
        if (!n.empty()) names.push_back(n);
      }
    return names;
  }

  // The folder of a "dirid[,subdir]" entry.
  DWORD Folder(const InfLine& line, std::size_t first, std::string& folder) const {
    std::string idText = Field(line, first);
    char* end = nullptr;
    long id = std::strtol(idText.c_str(), &end, 10);
    // The id must be a whole number: "11x" and an empty field are refused and not taken for 11 or
    // 0.
    if (idText.empty() || !end || *end) return ERROR_INVALID_DATA;
    std::string sub = Native(Field(line, first + 1));
    if (id == -1) {
      if (sub.empty() || sub[0] != '/' || sub.find("/../") != std::string::npos) return ERROR_BAD_PATHNAME;
      folder = sub;
      return ERROR_SUCCESS;
    }
    // With a system folder of /w/sys, the fields "11,drivers" give /w/sys/drivers. The sub-folder
    // must be relative here; only id -1 takes an absolute one.
    std::string base = q9setup::FolderOfId(id, sourceRoot);
    if (base.empty()) return ERROR_PATH_NOT_FOUND;
    if (!sub.empty() && !IsSafeRelative(sub)) return ERROR_BAD_PATHNAME;
    folder = sub.empty() ? base : Join(base, sub);
    return ERROR_SUCCESS;
  }

  DWORD DestinationOf(const std::string& copySection, std::string& folder) const {
    const auto* dirs = inf.Section("DestinationDirs");
    const InfLine* def = nullptr;
    if (dirs) {
      for (const InfLine& l : *dirs) {
        if (!l.hasKey) continue;
        if (Lower(Expand(l.key)) == Lower(copySection)) return Folder(l, 0, folder);
        // The default is only remembered, because the section's own entry may come later in the
        // list and has to win over it.
        if (Lower(l.key) == "defaultdestdir") def = &l;
      }
    }
    if (def) return Folder(*def, 0, folder);
    // Without an entry the setup library's default is the system folder.
    folder = q9setup::FolderOfId(11, sourceRoot);
    return folder.empty() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
  }

  UINT Notify(UINT what, FILEPATHS_A* paths) const {
    // Without a callback a failed copy aborts and operations are started without asking.
    if (!callback) return what == SPFILENOTIFY_COPYERROR ? FILEOP_ABORT : FILEOP_DOIT;
    return callback(context, what, reinterpret_cast<UINT_PTR>(paths), 0);
  }

  // False when no version can be read, and then ms and ls are left as they were.
  static bool Version(const std::string& file, DWORD& ms, DWORD& ls) {
    q9ver::VersionNote note;
    if (q9ver::ReadVersionNote(file.c_str(), note) != 0) return false;
    ms = note.fileMS;
    ls = note.fileLS;
    return true;
  }

  // Creates each leading part in turn: for /a/b first /a, then /a/b. The empty part before the
  // first slash is skipped, and a part that already exists is accepted.
  static DWORD MakeFolders(const std::string& folder) {
    std::string path;
    for (std::size_t i = 0; i <= folder.size(); ++i) {
      if (i == folder.size() || folder[i] == '/') {
        if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
      }
      if (i < folder.size()) path.push_back(folder[i]);
    }
    return ERROR_SUCCESS;
  }

  DWORD CopyFile(const std::string& source, const std::string& target) const {
    if (copyFlags & SP_COPY_FORCE_NEWER) {
      // A newer installed file is kept without asking.
      DWORD sms = 0, sls = 0, tms = 0, tls = 0;
      // ms is the higher half of the version and is compared first. A target of the same version
      // is copied again, and so is one where either file has no version. A newer target counts as
      // success, and the callback hears nothing of it.
      if (Version(target, tms, tls) && Version(source, sms, sls) && (tms > sms || (tms == sms && tls > sls)))
        return ERROR_SUCCESS;
    }
    FILEPATHS_A paths{target.c_str(), source.c_str(), 0, 0};
    return FileOperation(SPFILENOTIFY_STARTCOPY, SPFILENOTIFY_COPYERROR, paths, [&]() -> DWORD {
      // The folders are made inside the operation, so a failure there reaches the callback as well
      // and a retry repeats both steps. The temporary file gets the target's name plus a suffix,
      // which keeps it in the same folder as the rename needs.
      std::size_t slash = target.rfind('/');
      DWORD err = slash == std::string::npos ? ERROR_SUCCESS : MakeFolders(target.substr(0, slash));
      return err ? err : q9setup::CopyFileReplacing(source, target, target + ".", ERROR_FILE_NOT_FOUND);
    });
  }

  // A file operation on one item, reported to the callback as the setup
  // library's queue does: start, then end (the notification after the start)
  // or an error that the answer aborts, skips or retries.
  template <class Operation>
  DWORD FileOperation(UINT start, UINT error, FILEPATHS_A& paths, Operation operation) const {
    // A skip counts as success, but it sends no end notification.
    UINT answer = Notify(start, &paths);
    if (answer == FILEOP_SKIP) return ERROR_SUCCESS;
    if (answer == FILEOP_ABORT) return ERROR_CANCELLED;
    for (int attempt = 0;; ++attempt) {
      DWORD err = operation();
      if (!err) break;
      paths.Win32Error = err;
      answer = Notify(error, &paths);
      if (answer == FILEOP_SKIP) return ERROR_SUCCESS;
      // Retry has the same value as FILEOP_DOIT. Any answer other than skip or retry gives back
      // the error of the last attempt.
      if (answer != FILEOP_RETRY || attempt >= kMaxCopyRetries) return err;
    }
    paths.Win32Error = 0;
    // Relies on the numbering of the notifications: 5, 8 and 11 start a delete, a rename and a
    // copy, and 6, 9 and 12 end them. The answer to an end is not looked at.
    Notify(start + 1, &paths);
    return ERROR_SUCCESS;
  }

  // Hands every line of the file sections to the step, with the section's
  // destination folder.
  template <class Step>
  DWORD EachFileLine(const std::vector<std::string>& sections, Step step) const {
    for (const auto& name : sections) {
      const auto* section = inf.Section(name);
      if (!section) return ERROR_SECTION_NOT_FOUND;
      std::string folder;
      // The folder is resolved once for each section, before its first line, so a bad destination
      // stops the walk before a file of that section is touched.
      if (DWORD e = DestinationOf(name, folder)) return e;
      for (const InfLine& l : *section)
        if (DWORD e = step(folder, l)) return e;
    }
    return ERROR_SUCCESS;
  }

  // A plain file name of a file section's line (the key, or else the field).
  bool FileName(const InfLine& l, std::size_t index, std::string& name) const {
    // In a keyed line the key is item 0 and the fields follow from item 1, so "new=old" and
    // "new,old" read the same. Only a bare name passes, since the folder comes from
    // DestinationDirs.
    name = Native(l.hasKey ? (index == 0 ? Expand(l.key) : Field(l, index - 1)) : Field(l, index));
    return IsSafeRelative(name) && name.find('/') == std::string::npos;
  }

  DWORD CopyFiles(const std::vector<const InfLine*>& lines) const {
    for (const InfLine* l : lines) {
      for (std::size_t i = 0; i < l->fields.size(); ++i) {
        std::string name = Field(*l, i);
        if (name.empty()) continue;
        if (name[0] == '@') {
          // One file, to the default destination.
          std::string file = Native(name.substr(1));
          if (!IsSafeRelative(file)) return ERROR_BAD_PATHNAME;
          std::string folder;
          if (DWORD e = DestinationOf("", folder)) return e;
          // The source keeps its sub-folder and the target does not: "@sub\a.dll" is read from
          // sub/a.dll below the source root and lands as a.dll. Without a slash rfind gives npos,
          // and adding 1 wraps to 0, the whole name.
          if (DWORD e = CopyFile(Join(sourceRoot, file), Join(folder, file.substr(file.rfind('/') + 1)))) return e;
          continue;
        }
        const auto* section = inf.Section(name);
        if (!section) return ERROR_SECTION_NOT_FOUND;
        std::string folder;
        if (DWORD e = DestinationOf(name, folder)) return e;
        for (const InfLine& f : *section) {
          std::string target = Native(f.hasKey ? Expand(f.key) : Field(f, 0));
          std::string source = Native(f.hasKey ? Field(f, 0) : Field(f, 1));
          // A line with the target alone takes its source from the same name. The source may lie
          // in a sub-folder of the source root, but the target must be a bare name.
          if (source.empty()) source = target;
          if (!IsSafeRelative(target) || target.find('/') != std::string::npos || !IsSafeRelative(source))
            return ERROR_BAD_PATHNAME;
          if (DWORD e = CopyFile(Join(sourceRoot, source), Join(folder, target))) return e;
        }
      }
    }
    return ERROR_SUCCESS;
  }

  // DelFiles sections: one file name a line (further fields are flags), in
  // the section's destination folder. A file that is not there is no error.
  DWORD DelFiles(const std::vector<std::string>& sections) const {
    return EachFileLine(sections, [&](const std::string& folder, const InfLine& l) -> DWORD {
      std::string file;
      if (!FileName(l, 0, file)) return ERROR_BAD_PATHNAME;
      std::string target = Join(folder, file);
      FILEPATHS_A paths{target.c_str(), "", 0, 0};
      return FileOperation(SPFILENOTIFY_STARTDELETE, SPFILENOTIFY_DELETEERROR, paths, [&]() -> DWORD {
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder is deleted as a link, while a
        // real folder is refused.
        if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        return ::unlink(target.c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);
      });
    });
  }

  // RenFiles sections: "new name,old name" lines, in the section's destination folder.
  DWORD RenFiles(const std::vector<std::string>& sections) const {
    return EachFileLine(sections, [&](const std::string& folder, const InfLine& l) -> DWORD {
      std::string to, from;
      if (!FileName(l, 0, to) || !FileName(l, 1, from)) return ERROR_BAD_PATHNAME;
      std::string target = Join(folder, to), source = Join(folder, from);
      FILEPATHS_A paths{target.c_str(), source.c_str(), 0, 0};
      return FileOperation(SPFILENOTIFY_STARTRENAME, SPFILENOTIFY_RENAMEERROR, paths, [&]() -> DWORD {
        struct stat st {};
        // Unlike a delete, a rename needs its file: a missing source is an error. A link is
        // refused because lstat does not follow it, and an existing target is replaced by rename.
        if (::lstat(source.c_str(), &st) != 0) return Win32FromErrno(errno);
        if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
        return ::rename(source.c_str(), target.c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
      });
    });
  }

  // The INI file a line names: a plain name or relative path in the
  // "Windows" folder, or one below the folder of a leading "%id%".
  DWORD IniPath(const InfLine& line, std::size_t index, std::string& path) const {
    // Works on the raw field, because expanding "%11%\app.ini" first would give an absolute path,
    // which IsSafeRelative refuses.
    std::string raw = index < line.fields.size() ? line.fields[index] : std::string();
    long id = 10;
    if (raw.size() > 2 && raw[0] == '%') {
      std::size_t close = raw.find('%', 1);
      char* end = nullptr;
      long n = std::strtol(raw.c_str() + 1, &end, 10);
      // The digits must fill the space between the percent signs. For "%11%\app.ini" this gives id
      // 11 and, with the slashes taken off, "app.ini"; a name such as "%app%.ini" is left for
      // Expand and the default id 10.
      if (close != std::string::npos && end == raw.c_str() + close && n != 0) {
        id = n;
        raw = raw.substr(close + 1);
        while (!raw.empty() && (raw[0] == '\\' || raw[0] == '/')) raw.erase(0, 1);
      }
    }
    std::string name = Native(Expand(raw));
    if (!IsSafeRelative(name)) return ERROR_BAD_PATHNAME;
    std::string folder = q9setup::FolderOfId(id, sourceRoot);
    if (folder.empty()) return ERROR_PATH_NOT_FOUND;
    path = Join(folder, name);
    return ERROR_SUCCESS;
  }

  // UpdateInis lines: INI file, section, old entry, new entry, flags. Flags 0:
  // the entry whose key is the old entry's is replaced by the new one (added
  // when there is none; deleted when the new one is empty); 1: only an entry
  // whose key and value both are the old entry's is replaced.
  DWORD UpdateInis(const std::vector<std::string>& sections) const {
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      std::string path;
      if (DWORD e = IniPath(line, 0, path)) return e;
      std::string group = Field(line, 1), oldEntry = Field(line, 2), newEntry = Field(line, 3);
      DWORD flags = static_cast<DWORD>(std::strtoul(Field(line, 4).c_str(), nullptr, 0));
      // The numbers above 1 name modes that are not carried out here, so they are refused before
      // the file is read.
      if (group.empty() || flags > 1) return flags > 1 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_DATA;
      q9setup::IniFile ini;
      if (DWORD e = ini.Load(path)) return e;
      auto split = [](const std::string& entry, std::string& key, std::string& value) {
        std::size_t eq = entry.find('=');
        // Without an "=" the find result is npos, so the whole entry becomes the key and the value
        // stays empty.
        key = Trim(entry.substr(0, eq));
        value = eq == std::string::npos ? std::string() : Trim(entry.substr(eq + 1));
      };
      std::string oldKey, oldValue, newKey, newValue;
      split(oldEntry, oldKey, oldValue);
      split(newEntry, newKey, newValue);
      bool matched = false;
      if (!oldKey.empty()) {
        std::string current;
        bool present = ini.Get(group, oldKey, &current);
        // With flags 0 the key alone decides and the old value is not looked at. With flags 1 an
        // old entry "a=1" matches "A = 1" but not "a=2", as both key and value are compared
        // without letter case.
        matched = present && (flags == 0 || Lower(current) == Lower(oldValue));
        if (matched) ini.Remove(group, oldKey);
      }
      // With flags 1 and an old entry that does not match, nothing is added. With flags 0, old
      // "a=1" and new "b=2" take out every "a" of the section and put b=2 at its end.
      if (!newKey.empty() && (matched || oldKey.empty() || flags == 0)) ini.Set(group, newKey, newValue);
      return ini.Save(path);
    });
  }

  // Ini2Reg lines: INI file, section, key (empty: all of the section's),
  // registry root, sub-key, flags. Each entry becomes a text value of that
  // name; flags bit 0 deletes the entry from the INI file after the move,
  // bit 1 lets an existing value be replaced.
  DWORD Ini2Reg(const std::vector<std::string>& sections) const {
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      std::string path;
      if (DWORD e = IniPath(line, 0, path)) return e;
      std::string group = Field(line, 1), only = Field(line, 2), sub = Field(line, 4);
      HKEY root = Root(Field(line, 3));
      DWORD flags = static_cast<DWORD>(std::strtoul(Field(line, 5).c_str(), nullptr, 0));
      if (!root || group.empty()) return ERROR_INVALID_DATA;
      q9setup::IniFile ini;
      if (DWORD e = ini.Load(path)) return e;
      HKEY key = nullptr;
      // The key is created before the entries are looked at, so it exists afterwards even when the
      // INI section is empty.
      LSTATUS rc = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
      if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
      // The guard closes the key on each of the returns below.
      std::unique_ptr<HKEY__, LSTATUS (*)(HKEY)> guard(key, RegCloseKey);
      bool changed = false;
      // Entries returns a copy, so removing lines from the INI object inside the loop does not
      // disturb the walk.
      for (const auto& [name, value] : ini.Entries(group)) {
        if (!only.empty() && Lower(name) != Lower(only)) continue;
        bool exists = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        if (!exists || (flags & 0x2)) {
          // The stored size counts the closing NUL, as REG_SZ data should: "abc" is written as 4
          // bytes.
          std::string data = value + '\0';
          rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
          if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
        }
        if (flags & 0x1) {
          ini.Remove(group, name);
          changed = true;
        }
      }
      // The file is saved only after the last value has reached the registry; an error on the way
      // leaves it on disk as it was.
      return changed ? ini.Save(path) : ERROR_SUCCESS;
    });
  }

  // BitReg lines: root, sub-key, value name, flags (bit 0 set: set the bits,
  // else clear them), mask (hexadecimal byte), index of the byte in the
  // binary value.
  DWORD BitReg(const std::vector<std::string>& sections) const {
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      HKEY root = Root(Field(line, 0));
      if (!root) return ERROR_INVALID_DATA;
      std::string sub = Field(line, 1), valueName = Field(line, 2);
      DWORD flags = static_cast<DWORD>(std::strtoul(Field(line, 3).c_str(), nullptr, 0));
      std::string maskText = Field(line, 4), indexText = Field(line, 5);
      char* end = nullptr;
      // The mask is hexadecimal and the index decimal: "10" means 16 as a mask and ten as an
      // index. Both must be given and be numbers to the last character.
      unsigned long mask = std::strtoul(maskText.c_str(), &end, 16);
      if (maskText.empty() || !end || *end || mask > 0xFF || (flags & ~1u)) return ERROR_INVALID_DATA;
      unsigned long index = std::strtoul(indexText.c_str(), &end, 10);
      if (indexText.empty() || !end || *end) return ERROR_INVALID_DATA;
      HKEY key = nullptr;
      LSTATUS rc = RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ | KEY_WRITE, &key);
      if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
      std::unique_ptr<HKEY__, LSTATUS (*)(HKEY)> guard(key, RegCloseKey);
      const char* vname = valueName.empty() ? nullptr : valueName.c_str();
      DWORD type = 0, size = 0;
      // The first query fetches type and size only. It limits the step to a binary value that
      // exists and is long enough; the value is not created or extended here.
      rc = RegQueryValueExA(key, vname, nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
      if (type != REG_BINARY || index >= size) return ERROR_INVALID_DATA;
      std::string data(size, '\0');
      rc = RegQueryValueExA(key, vname, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
      unsigned char& byte = reinterpret_cast<unsigned char&>(data[index]);
      // With a byte of 0x0A and a mask of 0x03, setting gives 0x0B and clearing gives 0x08. The
      // other bytes are written back as they were read.
      byte = static_cast<unsigned char>((flags & 1) ? (byte | mask) : (byte & ~mask));
      return static_cast<DWORD>(RegSetValueExA(key, vname, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()), size));
    });
  }

  // Only these three roots are known. For other text, an empty field included, the result is null,
  // and the steps turn that into ERROR_INVALID_DATA.
  static HKEY Root(const std::string& name) {
    std::string n = Lower(name);
    if (n == "hkcr") return HKEY_CLASSES_ROOT;
    if (n == "hkcu") return HKEY_CURRENT_USER;
    if (n == "hklm") return HKEY_LOCAL_MACHINE;
    return nullptr;
  }

  // Hands every line of the sections to the step, the key of a keyed line
  // as its first field; the first step result other than ERROR_SUCCESS ends
  // the walk.
  template <class Step>
  DWORD EachLine(const std::vector<std::string>& sections, Step step) const {
    for (const auto& name : sections) {
      const auto* section = inf.Section(name);
      if (!section) return ERROR_SECTION_NOT_FOUND;
      for (const InfLine& l : *section) {
        // The step gets a copy with the key moved to the front, so it counts fields from 0 whether
        // or not the line had an "=". The copy carries neither key nor line number.
        InfLine line;
        line.fields = l.fields;
        if (l.hasKey) line.fields.insert(line.fields.begin(), l.key);
        if (DWORD e = step(line)) return e;
      }
    }
    return ERROR_SUCCESS;
  }

  // AddReg lines: root, sub-key, value name, flags, value.
  DWORD AddReg(const std::vector<std::string>& sections) const {
    constexpr DWORD BINARY = 0x1, NOCLOBBER = 0x2, DELVAL = 0x4, APPEND = 0x8, KEYONLY = 0x10,
                    OVERWRITEONLY = 0x20, MULTI_SZ = 0x10000, EXPAND_SZ = 0x20000, DWORD_TYPE = 0x10001,
                    NONE_TYPE = 0x20001, TYPE_MASK = 0xFFFF0000u | BINARY;
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      HKEY root = Root(Field(line, 0));
      if (!root) return ERROR_INVALID_DATA;
      std::string sub = Field(line, 1), valueName = Field(line, 2);
      DWORD flags = static_cast<DWORD>(std::strtoul(Field(line, 3).c_str(), nullptr, 0));
      // Refused before the key is created, so a line that asks for appending leaves no trace.
      if (flags & APPEND) return ERROR_NOT_SUPPORTED;
      HKEY key = nullptr;
      LSTATUS rc = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
      if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
      std::unique_ptr<HKEY__, LSTATUS (*)(HKEY)> guard(key, RegCloseKey);
      if (flags & KEYONLY) return ERROR_SUCCESS;
      // A null name stands for the key's default value, which is what an empty or absent third
      // field means.
      const char* vname = line.fields.size() > 2 && !valueName.empty() ? valueName.c_str() : nullptr;
      if (flags & DELVAL) {
        // The result is dropped on purpose of the step: a value that is already gone counts as
        // deleted.
        RegDeleteValueA(key, vname);
        return ERROR_SUCCESS;
      }
      DWORD existing = 0;
      bool exists = RegQueryValueExA(key, vname, nullptr, &existing, nullptr, nullptr) == ERROR_SUCCESS;
      if ((flags & NOCLOBBER) && exists) return ERROR_SUCCESS;
      if ((flags & OVERWRITEONLY) && !exists) return ERROR_SUCCESS;
      // Keeps the high word and the binary bit and drops the behaviour bits: 0x10002, multi-string
      // without overwriting, becomes 0x10000.
      DWORD type = flags & TYPE_MASK;
      std::string data;
      DWORD regType = REG_SZ;
      if (type == DWORD_TYPE) {
        // Base 0 lets the text choose: "16", "0x10" and "020" all give 16.
        DWORD v = static_cast<DWORD>(std::strtoul(Field(line, 4).c_str(), nullptr, 0));
        data.assign(reinterpret_cast<const char*>(&v), 4);
        regType = REG_DWORD;
      } else if (type == NONE_TYPE) {
        regType = REG_NONE;
      } else if (type == MULTI_SZ) {
        // Each string ends in a NUL and one more closes the list, so the values a and b are stored
        // as 5 bytes.
        for (std::size_t i = 4; i < line.fields.size(); ++i) data += Field(line, i) + '\0';
        data.push_back('\0');
        regType = REG_MULTI_SZ;
      } else if (type == BINARY || (type & 0xFFFF) == BINARY) {
        // One hexadecimal byte for each field from the fifth on: "0a,ff" gives two bytes.
        for (std::size_t i = 4; i < line.fields.size(); ++i)
          data.push_back(static_cast<char>(std::strtoul(Field(line, i).c_str(), nullptr, 16)));
        // With the binary bit set, a high word not handled above is taken as the registry type
        // itself: 0x70001 writes the raw bytes as type 7.
        regType = type == BINARY ? REG_BINARY : (type >> 16);
      } else if (type == EXPAND_SZ || type == 0) {
        data = Field(line, 4) + '\0';
        regType = type == EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
      } else {
        return ERROR_NOT_SUPPORTED;
      }
      rc = RegSetValueExA(key, vname, 0, regType, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
      return static_cast<DWORD>(rc);
    });
  }

  // DelReg lines: root, sub-key[, value name]: the value, or the key with all below it.
  DWORD DelReg(const std::vector<std::string>& sections) const {
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      HKEY root = Root(Field(line, 0));
      if (!root) return ERROR_INVALID_DATA;
      std::string sub = Field(line, 1);
      // The count of fields decides here, not their content: "HKLM,Sub," has an empty third field
      // and deletes the default value, while "HKLM,Sub" deletes the whole key.
      if (line.fields.size() > 2) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
          RegDeleteValueA(key, Field(line, 2).empty() ? nullptr : Field(line, 2).c_str());
          RegCloseKey(key);
        }
      } else if (!sub.empty()) {
        RegDeleteTreeA(root, sub.c_str());
        RegDeleteKeyA(root, sub.c_str());
      }
      return ERROR_SUCCESS;
    });
  }

  // RegisterDlls / UnRegisterDlls lines: dirid, sub-folder, file, flags.
  DWORD Modules(const std::vector<std::string>& sections, const char* entryName) const {
    constexpr DWORD DLLREGISTER = 0x1;
    return EachLine(sections, [&](const InfLine& line) -> DWORD {
      std::string folder;
      if (DWORD e = Folder(line, 0, folder)) return e;
      std::string file = Native(Field(line, 2));
      if (!IsSafeRelative(file)) return ERROR_BAD_PATHNAME;
      DWORD flags = static_cast<DWORD>(std::strtoul(Field(line, 3).c_str(), nullptr, 0));
      // Flags must be exactly 1. Another bit would ask for something this step does not do, so the
      // module is not even loaded.
      if (flags != DLLREGISTER) return ERROR_NOT_SUPPORTED;
      std::string path = Join(folder, file);
      // Kept mapped: what the module left running must not lose its code.
      void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (!module) {
        struct stat st {};
        // Tells a file that is there but does not load (193) from one that cannot be found (126).
        return ::stat(path.c_str(), &st) == 0 ? 193u : 126u;
      }
      using Entry = HRESULT (*)();
      auto entry = reinterpret_cast<Entry>(::dlsym(module, entryName));
      // A module without the entry point yields a failure code, the same way as one whose entry
      // point fails.
      HRESULT hr = entry ? entry() : HRESULT_FROM_WIN32(127);
      ::dlclose(module);
      // Only negative results are failures; a positive HRESULT still counts as success. The
      // failing code goes unchanged into the last error.
      if (hr < 0) return static_cast<DWORD>(hr);
      return ERROR_SUCCESS;
    });
  }
};

}  // namespace

namespace q9setup {

// The rename works only within one file system, so tempPrefix has to lie in the target's folder.
// Until the rename the target is untouched, whatever goes wrong before it.
DWORD CopyFileReplacing(const std::string& source, const std::string& target, const std::string& tempPrefix,
                        DWORD notRegular) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Win32FromErrno(errno);
  struct stat st {};
  // The check is made on the open descriptor, so it applies to the very file that is copied from.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return notRegular;
  }
  std::string temp = tempPrefix + "XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    DWORD e = Win32FromErrno(errno);
    ::close(in);
    return e;
  }
  DWORD err = ERROR_SUCCESS;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = Win32FromErrno(errno);
      break;
    }
    // write may take fewer bytes than asked, so the rest of the block is offered again until it is
    // out or an error comes.
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = Win32FromErrno(errno);
      else done += w;
    }
    if (err) break;
  }
  ::close(in);
  // mkostemp creates the file for its owner alone, so the mode is set before the file gets its
  // final name. 0777 becomes 0755, 0644 stays, and a set-user-id bit is dropped.
  if (!err && ::fchmod(out, st.st_mode & 0755) != 0) err = Win32FromErrno(errno);
  // The data goes to the disk before the rename, so that after a crash the target's name does not
  // stand for a file still missing its content.
  if (!err && ::fsync(out) != 0) err = Win32FromErrno(errno);
  // close can report a late write error, so it counts too, unless an earlier error is already
  // held.
  if (::close(out) != 0 && !err) err = Win32FromErrno(errno);
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = Win32FromErrno(errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

std::string FolderOfId(long id, const std::string& sourceRoot) {
  if (id == 1) return sourceRoot;
  std::function<std::string(long)> resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverLock);
    // The resolver is copied under the lock and called outside it, so it may itself call
    // SetFolderResolver, and a slow one does not hold up other threads.
    resolver = g_resolver;
  }
  if (!resolver) return {};
  switch (id) {
    case 10:
    case 11:
    case 12:
      return resolver(id);
    case 17: {
      // Id 17 is derived from id 10: with a folder of /w it is /w/inf. An unknown "Windows" folder
      // stays empty and does not turn into a bare "inf".
      std::string windows = resolver(10);
      return windows.empty() ? windows : Join(windows, "inf");
    }
    default:
      return {};
  }
}

void SetFolderResolver(std::function<std::string(long id)> resolver, bool replace) {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  // Test and assignment share one lock, so of two callers that pass replace as false only the
  // first one's resolver stays.
  if (replace || !g_resolver) g_resolver = std::move(resolver);
}

// The reference is to the calling thread's own string, which a later installation on that thread
// changes; copy the text to keep it.
const std::string& LastRefusal() { return t_refusal; }

DWORD IniFile::Load(const std::string& path) {
  lines_.clear();
  std::ifstream in(path, std::ios::binary);
  // A missing file gives success with no lines, and a later Save then creates it.
  if (!in) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);  // a new file
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > kMaxInfSize || data.find('\0') != std::string::npos) return ERROR_INVALID_DATA;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    std::string line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
    pos = end == std::string::npos ? data.size() : end + 1;
  }
  return ERROR_SUCCESS;
}

DWORD IniFile::Save(const std::string& path) const {
  std::string text;
  // Each line gets CR LF, whatever ending it was read with, so a file with bare newlines is
  // converted on its first save.
  for (const std::string& l : lines_) text += l + "\r\n";
  std::string temp = path + ".XXXXXX";
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    struct stat st {};
    // The folder must exist already; unlike a copy, a save does not create it.
    if (::stat(folder.c_str(), &st) != 0) return Win32FromErrno(errno);
  }
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  DWORD err = ERROR_SUCCESS;
  for (std::size_t done = 0; done < text.size() && !err;) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) err = Win32FromErrno(errno);
    else done += static_cast<std::size_t>(w);
  }
  // The temporary file starts out readable by its owner alone, so the mode is widened before it
  // takes the place of the INI file.
  if (!err && ::fchmod(fd, 0644) != 0) err = Win32FromErrno(errno);
  if (::close(fd) != 0 && !err) err = Win32FromErrno(errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = Win32FromErrno(errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

namespace {

// "[name]" of a line, or false.
bool SectionName(const std::string& line, std::string* name) {
  // Text after the bracket is ignored: "[ a ] x" names the section a. The name is written only
  // when the result is true.
  std::string t = Trim(line);
  if (t.size() < 2 || t[0] != '[' || t.find(']') == std::string::npos) return false;
  *name = Trim(t.substr(1, t.find(']') - 1));
  return true;
}

}  // namespace

// The lines of the section's body: [first, last).
std::pair<std::size_t, std::size_t> IniFile::Body(const std::string& section) const {
  // Only the first section of a name is found. With the lines "[a]", "x=1", "[b]", section a gives
  // {1, 2}. Section b gives {3, 3}, the same pair as a section that does not exist; Set has to
  // tell the two apart.
  std::string name;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!SectionName(lines_[i], &name) || Lower(name) != Lower(section)) continue;
    std::size_t j = i + 1;
    while (j < lines_.size() && !SectionName(lines_[j], &name)) ++j;
    return {i + 1, j};
  }
  return {lines_.size(), lines_.size()};
}

std::vector<std::pair<std::string, std::string>> IniFile::Entries(const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto [first, last] = Body(section);
  for (std::size_t i = first; i < last; ++i) {
    std::string t = Trim(lines_[i]);
    std::size_t eq = t.find('=');
    // Blank lines, comments, lines without "=" and lines that begin with it are no entries. The
    // first "=" splits, so "k = a=b" gives k and "a=b".
    if (t.empty() || t[0] == ';' || eq == std::string::npos || eq == 0) continue;
    out.emplace_back(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
  }
  return out;
}

bool IniFile::Get(const std::string& section, const std::string& key, std::string* value) const {
  // The first entry of a repeated key wins. When there is none, the value is left as it was.
  for (const auto& [k, v] : Entries(section))
    if (Lower(k) == Lower(key)) {
      *value = v;
      return true;
    }
  return false;
}

void IniFile::Remove(const std::string& section, const std::string& key) {
  auto [first, last] = Body(section);
  for (std::size_t i = first; i < last;) {
    std::string t = Trim(lines_[i]);
    std::size_t eq = t.find('=');
    if (eq != std::string::npos && Lower(Trim(t.substr(0, eq))) == Lower(key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      // Erasing moves the next line to index i, so i stays and only the end of the range comes
      // down by one.
      --last;
    } else {
      ++i;
    }
  }
}

void IniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  // The old entries go first, because removing lines shifts the indexes that Body returns. A
  // replaced entry therefore moves to the end of its section.
  Remove(section, key);
  auto [first, last] = Body(section);
  std::string name;
  // An empty range at the end of the file means either no such section or a header on the very
  // last line. In the second case the entry goes right after that header, and no second one is
  // added.
  if (first == lines_.size() && (lines_.empty() || !SectionName(lines_.back(), &name) || Lower(name) != Lower(section))) {
    bool found = false;
    for (const std::string& l : lines_) found |= SectionName(l, &name) && Lower(name) == Lower(section);
    if (!found) {
      lines_.push_back("[" + section + "]");
      first = last = lines_.size();
    }
  }
  // After the section's last entry, before its trailing blank lines.
  std::size_t at = last;
  while (at > first && Trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), key + "=" + value);
}

}  // namespace q9setup

HINF SetupOpenInfFileA(PCSTR fileName, PCSTR, DWORD infStyle, UINT* errorLine) {
  if (errorLine) *errorLine = 0;
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HINF;
  }
  auto inf = std::make_unique<InfFile>();
  DWORD rc = ReadInf(Native(fileName), *inf, errorLine);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_HINF;
  }
  // Only the Win4 style asks for a signature; without that bit the file opens with no look at
  // [Version].
  if (infStyle & INF_STYLE_WIN4) {
    const auto* version = inf->Section("Version");
    bool signed_ = false;
    if (version) {
      for (const InfLine& l : *version) {
        if (!l.hasKey || Lower(l.key) != "signature" || l.fields.empty()) continue;
        std::string sig = Lower(l.fields[0]);
        // The field is compared as it stands, without replacing strings. If there are several
        // Signature lines, the last one decides.
        signed_ = sig == "$chicago$" || sig == "$windows nt$" || sig == "$windows 95$";
      }
    }
    if (!signed_) {
      SetLastError(ERROR_WRONG_INF_STYLE);
      return INVALID_HINF;
    }
  }
  // The caller owns the file from here and gives it back through SetupCloseInfFile. On the error
  // returns above the unique_ptr frees it.
  return inf.release();
}

void SetupCloseInfFile(HINF inf) {
  // The failure value of SetupOpenInfFileA is accepted and ignored, so a caller may close without
  // checking first.
  if (inf && inf != INVALID_HINF) delete static_cast<InfFile*>(inf);
}

namespace {
struct QueueContext {
  HWND owner;
  bool progress;
};
}  // namespace

// The context is allocated here and freed by SetupTermDefaultQueueCallback, so each call to an
// init function needs one call to that.
void* SetupInitDefaultQueueCallback(HWND owner) { return new QueueContext{owner, true}; }

void* SetupInitDefaultQueueCallbackEx(HWND owner, HWND progress, UINT, DWORD, void*) {
  // A progress window of -1 clears the progress flag; any other value, null included, sets it.
  return new QueueContext{owner, progress != reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))};
}

void SetupTermDefaultQueueCallback(void* context) { delete static_cast<QueueContext*>(context); }

UINT SetupDefaultQueueCallbackA(void*, UINT notification, UINT_PTR, UINT_PTR) {
  switch (notification) {
    case SPFILENOTIFY_DELETEERROR:
    case SPFILENOTIFY_RENAMEERROR:
    case SPFILENOTIFY_COPYERROR:
    case SPFILENOTIFY_NEEDMEDIA:
      return FILEOP_ABORT;
    default:
      // 0x70000 joins the bits of the language, existing-target and newer-target questions, which
      // are answered with 1. The numbers 1 to 14 that are not errors go ahead, and an unknown
      // notification gets 0.
      return notification >= 1 && notification <= 14 ? FILEOP_DOIT : ((notification & 0x70000) ? 1u : 0u);
  }
}

BOOL SetupInstallFromInfSectionA(HWND owner, HINF inf, PCSTR section, UINT flags, HKEY relativeKeyRoot,
                                 PCSTR sourceRoot, UINT copyFlags, PSP_FILE_CALLBACK_A callback, void* context, void*,
                                 void*) {
  if (!inf || inf == INVALID_HINF || !section) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const InfFile& file = *static_cast<const InfFile*>(inf);
  const auto* lines = file.Section(section);
  if (!lines) {
    SetLastError(ERROR_SECTION_NOT_FOUND);
    return FALSE;
  }
  t_refusal.clear();
  // The engine borrows the opened file, so the handle must stay open until this call returns.
  Engine engine{file, Native(sourceRoot ? sourceRoot : ""), owner, copyFlags, callback, context, {}};
  if (const auto* strings = file.Section("Strings"))
    for (const InfLine& l : *strings)
      if (l.hasKey && !l.fields.empty()) engine.strings[Lower(l.key)] = l.fields[0];

  // Everything is checked before anything is done: a directive the engine
  // does not know would otherwise be skipped without a word.
  std::map<std::string, std::vector<const InfLine*>> directives;
  for (const InfLine& l : *lines) {
    std::string key = Lower(l.key);
    static const char* const kKnown[] = {"copyfiles", "delfiles",     "renfiles",      "addreg",  "delreg",
                                         "bitreg",    "registerdlls", "unregisterdlls", "updateinis", "ini2reg"};
    // The flags play no part in this check: an unknown directive refuses the section even if the
    // flags leave out its kind of work. A line without a key is refused too and is reported by its
    // first field.
    if (!l.hasKey || std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
      t_refusal = "unsupported directive \"" + (l.hasKey ? l.key : (l.fields.empty() ? "" : l.fields[0])) +
                  "\" (line " + std::to_string(l.number) + ") in section [" + section + "]";
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // A directive may occur on several lines; they stay in file order. The pointers lead into the
    // opened file, which is not changed here.
    directives[key].push_back(&l);
  }
  (void)relativeKeyRoot;

  DWORD rc = ERROR_SUCCESS;
  // Looking up a directive the section does not have creates an empty list, which gives no names,
  // and the step then succeeds without doing anything.
  auto names = [&](const char* d) { return engine.Names(directives[d]); };
  // Modules are unregistered before the deletes, while their files are still there to be loaded,
  // and registered last, once files and registry values are in place. Each step runs only if those
  // before it succeeded, and nothing is rolled back.
  if (!rc && (flags & SPINST_UNREGSVR)) rc = engine.Modules(names("unregisterdlls"), "DllUnregisterServer");
  // Files in the order a file queue commits them: deletes, renames, copies.
  if (!rc && (flags & SPINST_FILES)) rc = engine.DelFiles(names("delfiles"));
  if (!rc && (flags & SPINST_FILES)) rc = engine.RenFiles(names("renfiles"));
  if (!rc && (flags & SPINST_FILES)) {
    for (const InfLine* l : directives["copyfiles"]) {
      rc = engine.CopyFiles({l});
      if (rc) break;
    }
  }
  if (!rc && (flags & SPINST_INIFILES)) rc = engine.UpdateInis(names("updateinis"));
  // Deletes come before additions, so a section may clear a key and fill it again in one run.
  if (!rc && (flags & SPINST_REGISTRY)) rc = engine.DelReg(names("delreg"));
  if (!rc && (flags & SPINST_REGISTRY)) rc = engine.AddReg(names("addreg"));
  if (!rc && (flags & SPINST_INI2REG)) rc = engine.Ini2Reg(names("ini2reg"));
  // Runs after AddReg, so a binary value added by the same section can have its bits changed.
  if (!rc && (flags & SPINST_BITREG)) rc = engine.BitReg(names("bitreg"));
  if (!rc && (flags & SPINST_REGSVR)) rc = engine.Modules(names("registerdlls"), "DllRegisterServer");
  // The last error is set on success as well, to 0, so an older code does not linger.
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
