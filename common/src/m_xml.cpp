// UXML and UXMLFile over the element tree.
#include "m_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "m_log.h"
#include "m_type_conversion.h"

namespace {

// Documents read from files are profiles and settings: far below this.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr std::size_t kLoggedPrefix = 32;

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && q9str::IsSpace(s[b])) ++b;
  while (e > b && q9str::IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The C library's decimal conversion (leading white space, sign, digits),
// kept within the range of int.
int DecimalPrefix(const char* text) {
  // strtol itself stops at the limits of long, so even longer digit strings end up clamped below.
  // "12px" gives 12, and text without leading digits gives 0.
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// What a failed parse logs: the parser's reason as an error; only the length
// and a short, printable prefix of the document as a detail, since documents
// such as gateway replies carry session identifiers.
void LogParseFailure(const char* function, const char* what, const q9xml::Parser& parser, const char* text,
                     std::size_t length) {
  Q9LOG_ERRORF(function, "%1, %2", what, parser.ErrorText().c_str());
  // Null text gives an empty prefix, so nothing is read from it.
  std::string prefix(text ? text : "", text ? std::min(length, kLoggedPrefix) : 0);
  for (char& c : prefix)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
  Q9LOG_DETAILF(function, "XML text of %1 bytes, starting with: %2", static_cast<unsigned long>(length),
                prefix.c_str());
}

// Reads a regular file of limited size into text and sets error on each failure. The content of
// text counts only when the result is true.
bool ReadWholeFile(const char* fileName, std::string& text, int& error) {
  int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) error = errno;
  else if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) ok = false, error = EFBIG;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok && got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file became shorter after fstat. This is reported as an I/O
      // error, so a partial document never reaches the parser.
      if (n <= 0) {
        ok = false;
        error = n < 0 ? errno : EIO;
      } else {
        got += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

// A rename is lasting only once the folder entry is on disk, hence the sync of the folder.
// "a/b.xml" syncs "a", "/b.xml" syncs "/", and a bare name syncs ".". Failures are ignored, as the
// file itself has already been replaced.
void SyncFolderOf(const char* fileName) {
  std::string folder(fileName);
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : folder.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool WriteFileReplacing(const char* fileName, const std::string& text, int& error) {
  // The temporary file lies beside the target because rename replaces a file in one step only
  // within one file system. Readers see either the old or the new content.
  std::string temp = std::string(fileName) + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st;
  bool ok = true;
  // An existing file passes its permissions on to its replacement; a new file keeps the 0600 of
  // mkstemp.
  if (::stat(fileName, &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) ok = false, error = errno;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false, error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  // close stands first in the condition so that the descriptor is closed even after an earlier
  // error.
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temp.c_str(), fileName) != 0) ok = false, error = errno;
  if (!ok) ::unlink(temp.c_str());
  // The rename itself reaches the disk before the save answers.
  if (ok) SyncFolderOf(fileName);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// UXML

bool UXML::Load(const char* text) {
  // The old document goes first, so after a failed load there is no root and lookups return null.
  Clear();
  m_pParser = std::make_unique<q9xml::Parser>();
  m_pParser->SetIgnoreWhitespace(true);
  std::size_t length = text ? std::strlen(text) : 0;
  if (!m_pParser->Load(text, length)) {
    LogParseFailure("UXML::Load()", "scew_parser_load_buffer() failed", *m_pParser, text, length);
    return false;
  }
  m_pTree = m_pParser->TakeTree();
  if (!m_pTree || !m_pTree->Root()) {
    LogParseFailure("UXML::Load()", "scew_parser_tree() failed", *m_pParser, text, length);
    m_pTree.reset();
    return false;
  }
  m_pRoot = m_pTree->Root();
  return true;
}

// The root is a bare pointer into the tree and must be cleared along with it. Elements obtained
// earlier from FindElement must not be used afterwards.
void UXML::Clear() {
  m_pParser.reset();
  m_pTree.reset();
  m_pRoot = nullptr;
}

// Walks down from the root without changing the document. The path does not name the root, and an
// index counts from 0 among siblings of the same name: "a\b[1]" is the second b in the first a.
// Returns null as soon as a segment has no match.
q9xml::Element* UXML::FindElement(const char* path) {
  if (!m_pRoot || !path) return nullptr;
  q9xml::Element* current = m_pRoot;
  std::string_view rest(path);
  do {
    std::size_t split = rest.find('\\');
    std::string_view segment = rest.substr(0, split);
    rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    std::string_view name = segment;
    int n = 0;
    std::size_t open = segment.find('[');
    if (open != std::string_view::npos) {
      name = segment.substr(0, open);
      std::string_view index = segment.substr(open + 1);
      // Without a closing bracket the index runs to the end of the segment.
      index = index.substr(0, index.find(']'));
      n = toInt(std::string(index).c_str(), 0);
    }
    name = Trim(name);
    q9xml::Element* found = nullptr;
    for (q9xml::Element* c = current->NextChild(nullptr); c && !found; c = current->NextChild(c)) {
      // Other names do not count towards the index. For "b[1]" the first b lowers n to 0 and the
      // second is taken.
      if (c->Name() != name) continue;
      if (n == 0) found = c;
      else --n;
    }
    if (!found) return nullptr;
    current = found;
  } while (!rest.empty());
  return current;
}

// Text behind '#' names an attribute: "a\b#id" reads id of element b, while "a\b" reads its
// contents. On false the value keeps what it held.
bool UXML::GetValue(const char* path, CString& value) {
  if (!path) return false;
  std::string_view p(path);
  std::size_t hash = p.find('#');
  std::string elementPath(p.substr(0, hash));
  std::string attribute(hash == std::string_view::npos ? std::string_view() : p.substr(hash + 1));
  q9xml::Element* e = FindElement(elementPath.c_str());
  if (!e) return false;
  const std::string* text = attribute.empty() ? e->Contents() : e->Attribute(attribute);
  if (!text) return false;
  value = CString(*text);
  return true;
}

// ---------------------------------------------------------------------------
// UXMLFile

UXMLFile::~UXMLFile() { Release(); }

// Destroys only what the owned pointers hold. An attached parser and tree are merely forgotten, as
// they belong to the caller.
void UXMLFile::Release() {
  m_ownedTree.reset();  // the tree first, then its parser
  m_ownedParser.reset();
  m_pTree = nullptr;
  m_pParser = nullptr;
  m_pRoot = nullptr;
  m_bAttached = false;
}

// Borrows the parser and tree through bare pointers, so both must outlive their use here. A null
// tree is accepted and leaves the object without a root.
bool UXMLFile::Attach(q9xml::Parser* parser, q9xml::Tree* tree) {
  Release();
  m_pParser = parser;
  m_pTree = tree;
  m_pRoot = tree ? tree->Root() : nullptr;
  m_bAttached = true;
  return true;
}

bool UXMLFile::Load(const char* fileName) {
  std::string text;
  int error = 0;
  if (!fileName || !ReadWholeFile(fileName, text, error)) {
    Q9LOG_ERRORF("UXMLFile::Load()", "Cannot read %1: %2", fileName ? fileName : "(null)", std::strerror(error));
    return false;
  }
  auto parser = std::make_unique<q9xml::Parser>();
  parser->SetIgnoreWhitespace(true);
  if (!parser->Load(text.data(), text.size())) {
    LogParseFailure("UXMLFile::Load()", "scew_parser_load_buffer() failed", *parser, text.data(), text.size());
    return false;
  }
  std::unique_ptr<q9xml::Tree> tree = parser->TakeTree();
  // The current document is released only after the new one has been read and parsed, so a failed
  // Load keeps it.
  Release();
  m_ownedParser = std::move(parser);
  m_ownedTree = std::move(tree);
  m_pParser = m_ownedParser.get();
  m_pTree = m_ownedTree.get();
  m_pRoot = m_pTree->Root();
  return true;
}

bool UXMLFile::Reset() {
  Release();
  return true;
}

// Unlike Load alone, this empties the object first, so a failure leaves no document.
bool UXMLFile::LoadUXML(const char* fileName) {
  Reset();
  return Load(fileName);
}

// Takes the length explicitly, so the bytes need no terminating zero. The previous document is
// gone even when parsing fails.
bool UXMLFile::LoadBuffer(const char* bytes, std::size_t length) {
  Reset();
  auto parser = std::make_unique<q9xml::Parser>();
  parser->SetIgnoreWhitespace(true);
  if (!parser->Load(bytes, length)) {
    LogParseFailure("UXMLFile::LoadBuffer()", "scew_parser_load_buffer() failed", *parser, bytes, length);
    return false;
  }
  m_ownedTree = parser->TakeTree();
  m_ownedParser = std::move(parser);
  m_pParser = m_ownedParser.get();
  m_pTree = m_ownedTree.get();
  m_pRoot = m_pTree->Root();
  return true;
}

// Works for owned and attached trees alike, and returns true only after the target has been
// replaced.
bool UXMLFile::Save(const char* fileName) {
  if (!m_pTree || !m_pTree->Root() || !fileName) {
    Q9LOG_ERROR("UXMLFile::Save()", "No document to save");
    return false;
  }
  // A text the reader refuses is never written: the file keeps its old content.
  std::string text, reason;
  if (!q9xml::SerializeForSave(*m_pTree, text, reason)) {
    Q9LOG_ERRORF("UXMLFile::Save()", "Cannot write %1: %2", fileName, reason.c_str());
    return false;
  }
  int error = 0;
  if (!WriteFileReplacing(fileName, text, error)) {
    Q9LOG_ERRORF("UXMLFile::Save()", "Cannot write %1: %2", fileName, std::strerror(error));
    return false;
  }
  return true;
}

// Finds an element and creates what is missing on the way, so even the getters built on it can
// change the document. In "root\a\b" the first segment is skipped, then a is sought below the root
// and b below a. A path without a backslash names a child of the root. Elements created before a
// later segment fails stay in the tree.
q9xml::Element* UXMLFile::FindElement(const char* path) {
  if (!m_pRoot || !path) return nullptr;
  std::string_view rest(path);
  std::size_t first = rest.find('\\');
  // The first segment names the root and is not compared.
  if (first != std::string_view::npos) rest = rest.substr(first + 1);
  q9xml::Element* current = m_pRoot;
  while (true) {
    std::size_t split = rest.find('\\');
    std::string_view segment = rest.substr(0, split);
    std::string name(segment);
    bool indexed = false;
    std::string index;
    // The search starts at the second character, so a bracket counts as an index only when a name
    // stands before it.
    std::size_t open = segment.size() > 1 ? segment.find('[', 1) : std::string_view::npos;
    std::size_t close = open == std::string_view::npos ? open : segment.find(']', open + 1);
    // An unclosed bracket stays part of the name, and IsName then decides whether such an element
    // may be created.
    if (close != std::string_view::npos) {
      name = std::string(segment.substr(0, open));
      index = std::string(segment.substr(open + 1, close - open - 1));
      // Empty brackets are refused here, since DecimalPrefix would read them as 0.
      if (index.empty()) return nullptr;
      indexed = true;
    }
    q9xml::Element* found = nullptr;
    if (indexed) {
      int i = DecimalPrefix(index.c_str());
      std::vector<q9xml::Element*> list = current->ChildrenNamed(name);
      // The index counts from 0. When it lies outside the list, the code below adds one child of
      // that name, whatever the index was.
      if (i >= 0 && static_cast<std::size_t>(i) < list.size()) found = list[static_cast<std::size_t>(i)];
    } else {
      found = current->FirstChildNamed(name);
    }
    if (!found) {
      // Only a name that can stand in a document is created.
      if (!q9xml::IsName(name)) return nullptr;
      found = current->AddChild(name);
    }
    current = found;
    // The last segment has no backslash behind it, so its element is the result.
    if (split == std::string_view::npos) return current;
    rest = rest.substr(split + 1);
  }
}

// The value is emptied first, so it never keeps old text when the result is false.
bool UXMLFile::GetValue(const char* path, CString& value) {
  value.Empty();
  q9xml::Element* e = FindElement(path);
  if (!e || !e->Contents()) return false;
  value = CString(*e->Contents());
  return true;
}

// The element is looked up before the name is checked, so a missing path is created even when name
// is null.
bool UXMLFile::GetAttribute(const char* path, const char* name, CString& value) {
  value.Empty();
  q9xml::Element* e = FindElement(path);
  if (!e || !name) return false;
  const std::string* text = e->Attribute(name);
  if (!text) return false;
  value = CString(*text);
  return true;
}

bool UXMLFile::GetIdAttribute(const char* path, CString& value) {
  value.Empty();
  q9xml::Element* e = FindElement(path);
  if (!e) return false;
  const std::string* id = e->Attribute("id");
  if (!id) return false;
  value = CString(*id);
  return true;
}

// Missing or empty contents leave value unchanged, which lets a caller preset a default. Other
// text is read by its leading digits, so "12px" gives 12.
bool UXMLFile::GetIntValue(const char* path, int& value) {
  CString text;
  if (!GetValue(path, text) || text.IsEmpty()) return false;
  value = DecimalPrefix(text.GetString());
  return true;
}

// Null removes the child elements and leaves the contents alone, an empty string removes the
// children and sets empty contents, and other text sets the contents and keeps the children.
bool UXMLFile::SetValue(const char* path, const char* text) {
  q9xml::Element* e = FindElement(path);
  if (!e) return false;
  if (!text || !*text) {
    while (q9xml::Element* child = e->NextChild(nullptr)) q9xml::Element::Free(child);
  }
  if (!text) return true;
  // Text that IsText refuses is not stored, though elements created by the lookup remain.
  if (!q9xml::IsText(text)) return false;
  e->SetContents(text);
  // Reads the contents back, so true means that the element now holds exactly this text.
  return e->Contents() && *e->Contents() == text;
}

// The formatted text is a temporary that lives until SetValue has returned.
bool UXMLFile::SetIntValue(const char* path, int value) { return SetValue(path, SFormat("%d", value)); }

// The lookup creates a missing target, which is then freed again, so the result is true for it as
// well. Pointers to the deleted element must not be used afterwards.
bool UXMLFile::DeleteElement(const char* path) {
  q9xml::Element* e = FindElement(path);
  if (!e) return false;
  q9xml::Element::Free(e);
  return true;
}
