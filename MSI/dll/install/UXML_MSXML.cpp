/*
 * Loads an XML document into a tree and reads the text of elements picked by a pattern. LoadXML
 * gets the bytes from a file or from its argument, parses them and keeps the tree in m_pDocument,
 * which each Read then uses, so a successful load has to come first. Read splits the pattern into
 * steps and narrows a list of elements step by step, starting at the root. Failures inside the two
 * methods are thrown with text and code, logged in the method that catches them and returned as
 * false.
 */
#include "UXML_MSXML.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_type_conversion.h"

namespace {

constexpr int kMaxText = 10240;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kLoadFailed = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kNoDocumentElement = static_cast<HRESULT>(0x80004003);

// The reader's failures carry their text and code to the catching method,
// which alone writes a line.
[[noreturn]] void Raise(HRESULT code, const CString& text) {
  UException e;
  e = text.GetString();
  e.m_iCode = code;
  throw e;
}

// "%1" of the messages: a result code sign-extended to 64 bits.
CString Code(HRESULT code) {
  // Going through the signed type keeps the high bit: 0x80004005 becomes 0xFFFFFFFF80004005.
  return FormatArgs("%1", static_cast<unsigned long long>(static_cast<long long>(code))).str();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a location: a path as it is, a file: URL of this machine
// decoded; false for any other URL.
bool LocalPath(const std::string& location, std::string& path) {
  std::size_t colon = location.find(':');
  // A scheme needs at least two characters before the colon and no slash ahead of it, so
  // "C:/list.xml" and "a/b:c" stay plain paths.
  bool hasScheme = colon != std::string::npos && colon > 1 && location.find('/') > colon;
  if (!hasScheme) {
    path = location;
    return true;
  }
  std::string scheme = location.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "file") return false;
  std::string rest = location.substr(colon + 1);
  if (rest.compare(0, 2, "//") == 0) {
    std::size_t slash = rest.find('/', 2);
    std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!host.empty() && host != "localhost") return false;
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  // Query and fragment are cut off before decoding, so an escaped "%23" can still put a '#' into
  // the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  path.clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    int hi = 0, lo = 0;
    // An escape counts only with two hex digits after it: "%20" gives 2 * 16 + 0 = 32, a space,
    // while an incomplete "%4" is copied as it stands. Decoded characters are not decoded again.
    if (rest[i] == '%' && i + 2 < rest.size() && (hi = HexDigit(rest[i + 1])) >= 0 &&
        (lo = HexDigit(rest[i + 2])) >= 0) {
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A "%00" would end the path early once it is passed on as a C string, so such a location is
  // refused.
  return !path.empty() && path.find('\0') == std::string::npos;
}

bool ReadWholeFile(const std::string& path, std::string& text, HRESULT& code) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular file
  // could turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    // Set after the close, which may change errno itself. Directories, devices and a failed fstat
    // all report this one code.
    errno = EISDIR;
  }
  if (fd < 0) {
    code = HRESULT_FROM_WIN32(Win32FromErrno(errno));
    return false;
  }
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The code is taken before the descriptor is closed, because close may overwrite errno.
      code = HRESULT_FROM_WIN32(Win32FromErrno(errno));
      ::close(fd);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

struct Step {
  bool descendant = false;  // "//" before it
  std::string name;         // "*" for any element
  int index = -1;           // "[n]", -1 when none
};

// Splits a pattern into steps: "SERVERS//SITEM[0]//ADDRESS" gives the child SERVERS, the
// descendant SITEM with index 0 and the descendant ADDRESS without an index. An empty pattern, a
// leading "/" and "///" fail, the latter two through an empty name. On false the steps may be
// partly filled.
bool ParsePattern(const std::string& pattern, std::vector<Step>& steps) {
  std::size_t i = 0;
  bool descendant = false;
  while (i < pattern.size()) {
    Step step;
    step.descendant = descendant;
    std::size_t end = pattern.find_first_of("/[", i);
    step.name = pattern.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (step.name.empty() || (step.name != "*" && !q9xml::IsName(step.name))) return false;
    i = end == std::string::npos ? pattern.size() : end;
    if (i < pattern.size() && pattern[i] == '[') {
      std::size_t close = pattern.find(']', i);
      // At most nine digits are let through, so std::stoi cannot overflow: 999999999 still fits an
      // int. An empty "[]" is refused as well.
      if (close == std::string::npos || close == i + 1 || close - i - 1 > 9) return false;
      std::string digits = pattern.substr(i + 1, close - i - 1);
      if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
      step.index = std::stoi(digits);
      i = close + 1;
    }
    steps.push_back(step);
    if (i == pattern.size()) break;
    // After a "]" only a separator may follow, so "A[0]B" is refused.
    if (pattern[i] != '/') return false;
    descendant = pattern.compare(i, 2, "//") == 0;
    i += descendant ? 2 : 1;
    if (i == pattern.size()) return false;  // a pattern does not end with a separator
  }
  return !steps.empty();
}

bool NameFits(const q9xml::Element* e, const Step& step) { return step.name == "*" || e->Name() == step.name; }

// The element's position among the elements of the step's name under its parent.
int PositionUnderParent(const q9xml::Element* e, const Step& step) {
  // Counts the earlier siblings that fit the step, so "*" counts elements of every name. For
  // children A, B, A the second A has position 1 under "A" and 2 under "*".
  int position = 0;
  const q9xml::Element* parent = e->Parent();
  if (!parent) return 0;
  for (const q9xml::Element* c = parent->NextChild(nullptr); c && c != e; c = parent->NextChild(c))
    if (NameFits(c, step)) ++position;
  return position;
}

// Adds to the result the elements below the context that fit the step. The seen set is shared by
// all contexts of one step, because with "//" nested contexts reach the same descendant more than
// once.
void Collect(const q9xml::Element* context, const Step& step, std::vector<const q9xml::Element*>& out,
             std::unordered_set<const q9xml::Element*>& seen) {
  // Depth-first in document order, without recursion.
  std::vector<const q9xml::Element*> children;
  for (const q9xml::Element* c = context->NextChild(nullptr); c; c = context->NextChild(c)) children.push_back(c);
  // The stack is popped from its back, so children go in reversed to come out first child first.
  std::vector<const q9xml::Element*> order(children.rbegin(), children.rend());
  while (!order.empty()) {
    const q9xml::Element* e = order.back();
    order.pop_back();
    if (NameFits(e, step) && (step.index < 0 || PositionUnderParent(e, step) == step.index) && seen.insert(e).second)
      out.push_back(e);
    // Children are followed whether or not the element itself fitted, so matches nested in other
    // matches are found too.
    if (step.descendant) {
      children.clear();
      for (const q9xml::Element* c = e->NextChild(nullptr); c; c = e->NextChild(c)) children.push_back(c);
      order.insert(order.end(), children.rbegin(), children.rend());
    }
  }
}

// The element's own contents come first, then those of its children in order. It calls itself once
// per level of nesting, so stack use grows with the depth of the document.
void AppendText(const q9xml::Element* e, std::string& text) {
  if (const std::string* own = e->Contents()) text += *own;
  for (const q9xml::Element* c = e->NextChild(nullptr); c; c = e->NextChild(c)) AppendText(c, text);
}

std::string Trimmed(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  // A character other than white space exists here, so the second search always succeeds. For "
  // ab" and a newline, b is 2 and the last is 3, giving a length of 2.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

UXML_MSXML::UXML_MSXML() = default;

UXML_MSXML::~UXML_MSXML() = default;

bool UXML_MSXML::LoadXML(const CString& a_csText, bool a_bFromLocation) {
  // The earlier document goes first, so a failed load never leaves old data for Read to find.
  m_pDocument.reset();
  try {
    // The limit is on the argument itself: for a location it bounds the path or URL, not the size
    // of the file.
    if (a_csText.GetLength() > kMaxText) Raise(kInvalidArgument, "Invalid argument value");
    std::string document;
    if (a_bFromLocation) {
      std::string path;
      // This start value is what gets reported when LocalPath refuses the location; ReadWholeFile
      // replaces it with the system's error.
      HRESULT code = kLoadFailed;
      if (!LocalPath(a_csText.GetString(), path) || !ReadWholeFile(path, document, code))
        Raise(code, FormatArgs("Failed to load xml: %1", Code(code)).str());
    } else {
      document = a_csText.GetString();
    }
    q9xml::StreamParser parser;
    parser.SetIgnoreWhitespace(true);
    std::unique_ptr<q9xml::Tree> tree;
    if (parser.Feed(document.data(), document.size(), true)) tree = parser.TakeTree();
    if (!tree || !tree->Root()) Raise(kLoadFailed, FormatArgs("Failed to load xml: %1", Code(kLoadFailed)).str());
    // The tree is kept only once it is known to have a root.
    m_pDocument = std::move(tree);
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UXML_MSXML::LoadXML", "UXML_MSXML::LoadXML - EXCEPTION");
  }
  m_pDocument.reset();
  return false;
}

bool UXML_MSXML::Read(const CString& a_csPattern, CString& a_csText) {
  a_csText.Empty();
  try {
    if (!m_pDocument) Raise(-1, "Empty document object");
    const q9xml::Element* root = m_pDocument->Root();
    if (!root) Raise(kNoDocumentElement, FormatArgs("Empty document object: %1", Code(kNoDocumentElement)).str());
    std::vector<Step> steps;
    // A malformed pattern returns false without a log line, unlike a missing document, which
    // throws.
    if (!ParsePattern(a_csPattern.GetString(), steps)) return false;
    // The first step searches below the root, so the root's own name does not belong in the
    // pattern.
    std::vector<const q9xml::Element*> context{root};
    for (const Step& step : steps) {
      std::vector<const q9xml::Element*> next;
      std::unordered_set<const q9xml::Element*> seen;
      for (const q9xml::Element* e : context) Collect(e, step, next, seen);
      context.swap(next);
      // No match is an ordinary answer and is not logged. A caller can count SITEM[0], SITEM[1]
      // and so on upwards until Read returns false.
      if (context.empty()) return false;
    }
    std::string text;
    // There is an element to take here: the pattern had at least one step, and each step left a
    // non-empty list.
    AppendText(context.front(), text);
    a_csText = Trimmed(text).c_str();
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UXML_MSXML::Read", "UXML_MSXML::Read - EXCEPTION");
  }
  return false;
}
