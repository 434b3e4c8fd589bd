/*
 * Evaluates boolean expressions such as "A AND NOT (B OR C)", in which each name is a pattern that
 * is true when it matches an entry of a name list. CheckExpression drives the work: it counts
 * brackets, has GetItemsList fill the list, then runs Parser, which pulls tokens from Lexer and
 * asks MatchesItem about each name. CProcessCheck fills the list from /proc with the file names of
 * the running programs. List entries and names in the expression are both put in upper case, so
 * matching ignores ASCII case. Trace records the tokens with their values for the caller and for
 * the log.
 */
#include "ProcessCheck.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FnMatch.h"
#include "m_exception.h"
#include "m_log.h"

namespace {

constexpr int kStackLimit = 200;  // deeper nesting is a stack overflow
constexpr int kParseError = 1;
constexpr int kStackOverflow = 2;

// Folds ASCII letters only, whatever the locale is; the bytes of a UTF-8 multibyte character pass
// through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The trace text lives in C heap memory because the caller frees it with free().
class Trace {
 public:
  // Clearing *out first means the caller may free it after any outcome, even when evaluation stops
  // before the first token.
  explicit Trace(char** out) : out_(out) {
    if (out_) *out_ = nullptr;
  }
  void Add(const std::string& text) {
    if (!out_) return;
    std::size_t old = *out_ ? std::strlen(*out_) : 0;
    // A new block is filled before the old one is freed, so a failed allocation loses only this
    // piece and keeps the text so far.
    char* grown = static_cast<char*>(std::malloc(old + text.size() + 1));
    if (!grown) return;
    if (old) std::memcpy(grown, *out_, old);
    std::memcpy(grown + old, text.c_str(), text.size() + 1);
    std::free(*out_);
    *out_ = grown;
  }
  const char* Text() const { return out_ && *out_ ? *out_ : "N/A"; }

 private:
  char** out_;
};

enum class Tok { Name, And, Or, Not, Open, Close, End };

struct Lexer {
  const char* p;

  // Keeps names that merely begin with a keyword whole: in "ORACLE" the character after OR is A,
  // so it is read as a name, while "NOT(" does yield NOT.
  static bool EndsKeyword(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '(' || c == ')';
  }
  // The word must be given in upper case, since only the text is folded. The loop cannot run past
  // the end of the text, because its NUL differs from every keyword letter; p moves only on a full
  // match.
  bool Keyword(const char* word) {
    std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i)
      if (Upper(p[i]) != word[i]) return false;
    if (!EndsKeyword(p[n])) return false;
    p += n;
    return true;
  }
  Tok Next(std::string* name) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return Tok::End;
    if (*p == '(') return ++p, Tok::Open;
    if (*p == ')') return ++p, Tok::Close;
    // Keywords are tried before names, so a program called "and" has to be written in quotes.
    if (Keyword("OR")) return Tok::Or;
    if (Keyword("AND")) return Tok::And;
    if (Keyword("NOT")) return Tok::Not;
    name->clear();
    // Quotes let a name hold spaces and brackets. Without a closing mark the name takes the rest
    // of the text.
    if (*p == '"' || *p == '\'') {
      char mark = *p++;
      while (*p && *p != mark) name->push_back(*p++);
      if (*p == mark) ++p;
    } else {
      while (*p && *p != '(' && *p != ')' && *p != ' ' && *p != '\t') name->push_back(*p++);
    }
    for (char& c : *name) c = Upper(c);
    return Tok::Name;
  }
};

// A shift-reduce parse of: expr := NAME | expr OR expr | expr AND expr | ( expr ) | NOT expr,
// NOT binding tightest, then AND, then OR; AND and OR group from the left.
class Parser {
 public:
  Parser(const CExpressionCheck& items, Trace& trace) : items_(items), trace_(trace) {}

  // Parse code 0 (complete), 1 (parse error) or 2 (stack overflow); *result is
  // the value of the last completed rule, -1 when none completed.
  int Run(const char* text, int* result) {
    Lexer lex{text};
    // True where an operand has to start: at the beginning, after AND or OR, and after NOT or an
    // opening bracket. Each token is checked against it, so "A B" and "A OR AND B" end as parse
    // errors.
    bool wantOperand = true;
    std::string name;
    for (;;) {
      Tok t = lex.Next(&name);
      switch (t) {
        case Tok::Name: {
          // Names are looked up even when the outcome is already settled; there is no short
          // circuit, so the trace shows the value of each name reached.
          bool hit = items_.MatchesItem(name.c_str());
          trace_.Add(name + (hit ? "[T]" : "[F]"));
          if (!wantOperand) return kParseError;
          if (!Push({Sym::Expr, hit ? 1 : 0})) return kStackOverflow;
          result_ = hit ? 1 : 0;  // expr: NAME
          wantOperand = false;
          break;
        }
        case Tok::Not:
          trace_.Add(" NOT ");
          if (!wantOperand) return kParseError;
          if (!Push({Sym::Not, 0})) return kStackOverflow;
          break;
        case Tok::Open:
          trace_.Add("(");
          if (!wantOperand) return kParseError;
          if (!Push({Sym::Open, 0})) return kStackOverflow;
          break;
        case Tok::And:
        case Tok::Or: {
          trace_.Add(t == Tok::And ? " AND " : " OR ");
          if (wantOperand) return kParseError;
          // Folding before the push gives precedence and left grouping. In "A OR B AND C" the AND
          // calls Reduce(2), which leaves the OR waiting; at the end Reduce(1) folds B AND C
          // first, then the OR.
          Reduce(t == Tok::And ? 2 : 1);
          if (!Push({t == Tok::And ? Sym::And : Sym::Or, 0})) return kStackOverflow;
          wantOperand = true;
          break;
        }
        case Tok::Close:
          trace_.Add(")");
          if (wantOperand) return kParseError;
          Reduce(1);
          // After the reduction the bracket's content is one entry with its Open directly below.
          // "A)(B" passes the count in CheckSyntax but fails here, as only A is on the stack.
          if (stack_.size() < 2 || stack_[stack_.size() - 2].sym != Sym::Open) return kParseError;
          {
            int v = stack_.back().value;
            stack_.pop_back();
            stack_.back() = {Sym::Expr, v};
            result_ = v;  // expr: ( expr )
          }
          // The closed bracket is now a complete operand, so a NOT in front of it, as in "NOT
          // (A)", can be applied.
          ReduceNot();
          break;
        case Tok::End:
          if (wantOperand) return kParseError;
          Reduce(1);
          // A complete expression leaves a single entry; anything more is an unfinished construct,
          // such as an open bracket.
          if (stack_.size() != 1) return kParseError;
          *result = result_;
          return 0;
      }
      if (t == Tok::Name) ReduceNot();
      *result = result_;
    }
  }

  int LastResult() const { return result_; }

 private:
  enum class Sym { Expr, Not, And, Or, Open };
  // The value counts only for Expr entries, where it is 0 or 1; operators and brackets carry 0.
  struct Entry {
    Sym sym;
    int value;
  };

  bool Push(Entry e) {
    // Operators and brackets take entries as well as operands: 200 opening brackets fit and the
    // 201st fails.
    if (static_cast<int>(stack_.size()) >= kStackLimit) return false;
    stack_.push_back(e);
    return true;
  }
  bool TopIsExprAfter(Sym op) const {
    std::size_t n = stack_.size();
    return n >= 3 && stack_[n - 1].sym == Sym::Expr && stack_[n - 2].sym == op && stack_[n - 3].sym == Sym::Expr;
  }
  // expr: NOT expr, as soon as the operand is complete.
  void ReduceNot() {
    // Loops so that stacked negations unwind: for "NOT NOT A" with A true, the value goes 1, 0, 1.
    // Running before an AND or OR is read makes "NOT A AND B" mean (NOT A) AND B.
    while (stack_.size() >= 2 && stack_.back().sym == Sym::Expr && stack_[stack_.size() - 2].sym == Sym::Not) {
      int v = stack_.back().value ? 0 : 1;
      stack_.pop_back();
      stack_.back() = {Sym::Expr, v};
      result_ = v;
    }
  }
  // Reduces the binary operators whose precedence is at least minPrec (OR 1, AND 2).
  void Reduce(int minPrec) {
    // AND is tried first on each pass. With 1 OR 0 AND 1 on the stack, the AND gives 0, which
    // leaves 1 OR 0, and the next pass gives 1.
    for (;;) {
      if (TopIsExprAfter(Sym::And)) {
        Binary(true);
      } else if (minPrec <= 1 && TopIsExprAfter(Sym::Or)) {
        Binary(false);
      } else {
        return;
      }
    }
  }
  // Pops the right operand and the operator, then overwrites the left operand with the result, so
  // three entries become one.
  void Binary(bool isAnd) {
    int b = stack_.back().value;
    stack_.pop_back();
    stack_.pop_back();
    int a = stack_.back().value;
    int v = isAnd ? (a && b) : (a || b);
    stack_.back() = {Sym::Expr, v ? 1 : 0};
    result_ = v ? 1 : 0;
  }

  const CExpressionCheck& items_;
  Trace& trace_;
  std::vector<Entry> stack_;
  int result_ = -1;
};

}  // namespace

CExpressionCheck::~CExpressionCheck() { FreeItems(); }

// Resetting the lengths along with the pointer lets append start a new block, and MatchesItem
// treats the null pointer as an empty list.
void CExpressionCheck::FreeItems() {
  std::free(m_pItems);
  m_pItems = nullptr;
  m_iLength = 0;
  m_iCapacity = 0;
}

// Names lie one after another, each ended by a NUL, and one more NUL closes the list. An empty
// name would look like that end, so it is refused. Adding "init" to an empty list allocates 4 +
// 129 = 133 bytes, sets the length to 5 and puts the closing NUL at index 5.
bool CExpressionCheck::append(const char* name) {
  if (!name || !*name) return false;
  int n = static_cast<int>(std::strlen(name));
  if (!m_pItems) {
    m_pItems = static_cast<char*>(std::calloc(1, static_cast<std::size_t>(n) + 129));
    if (!m_pItems) return false;
    m_iCapacity = n + 129;
    m_iLength = 0;
  }
  // Room is needed for the name, its NUL and the closing NUL, hence >=. If realloc fails, the old
  // block and its names stay valid.
  if (m_iLength + n + 1 >= m_iCapacity) {
    int grown = m_iCapacity + n + 130;
    char* p = static_cast<char*>(std::realloc(m_pItems, static_cast<std::size_t>(grown)));
    if (!p) return false;
    m_pItems = p;
    m_iCapacity = grown;
  }
  char* dst = m_pItems + m_iLength;
  std::memcpy(dst, name, static_cast<std::size_t>(n) + 1);
  for (char* c = dst; *c; ++c) *c = Upper(*c);
  m_iLength += n + 1;
  m_pItems[m_iLength] = '\0';
  return true;
}

bool CExpressionCheck::MatchesItem(const char* pattern) const {
  if (!m_pItems) return false;
  for (const char* item = m_pItems; *item; item += std::strlen(item) + 1)
    if (q9::fnmatch(pattern, item, 0) == 0) return true;
  return false;
}

// Only compares the number of brackets, including those inside quotes; their order is left to
// Parser.
bool CExpressionCheck::CheckSyntax(const char* expression) {
  if (!expression) {
    Q9LOG_WARN("CExpressionCheck::CheckSyntax", "Invalid argument");
    return false;
  }
  int open = 0, close = 0;
  for (const char* p = expression; *p; ++p) {
    if (*p == '(') ++open;
    if (*p == ')') ++close;
  }
  if (open != close) {
    Q9LOG_WARN("CExpressionCheck::CheckSyntax", "Brackets do not match");
    return false;
  }
  return true;
}

// Returns 1 for true, 0 for false and -1 for no answer, so the result must not be used as a plain
// bool. The list is rebuilt on each call that passes the bracket check. The trace text belongs to
// the caller.
int CExpressionCheck::CheckExpression(const char* expression, char** trace) {
  Trace tr(trace);
  try {
    if (!CheckSyntax(expression)) {
      Q9LOG_WARN("CExpressionCheck::CheckExpression", "Invalid syntax");
      return -1;
    }
    if (!GetItemsList()) {
      Q9LOG_WARN("CExpressionCheck::CheckExpression", "Failed to get process list");
      return -1;
    }
    Parser parser(*this, tr);
    int result = -1;
    int code = parser.Run(expression, &result);
    // A nesting too deep to parse is no answer, whatever was evaluated before it.
    if (code == 0 && result != -1) return result ? 1 : 0;
    Q9LOG_WARNF("CExpressionCheck::CheckExpression", "Failed to evaluate expression (%1, %2) - %3", code, result,
                tr.Text());
  } catch (...) {
    Q9LOG_CAUGHT("CExpressionCheck::CheckExpression", "CExpressionCheck::CheckExpression - EXCEPTION");
  }
  return -1;
}

namespace {

// The program's file name: the executable the process runs, else its first
// argument, else the kernel's short name.
std::string ProgramName(const std::string& pid) {
  std::string base = "/proc/" + pid;
  char buf[4096];
  // readlink adds no NUL, so the returned length is what bounds the path. It fails for kernel
  // threads and where permission is lacking, and the next sources are then tried.
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    // Linux appends this mark when the executable was removed or replaced while running; without
    // the cut "/usr/bin/foo (deleted)" would not match foo.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
  }
  if (FILE* f = std::fopen((base + "/cmdline").c_str(), "rb")) {
    std::size_t got = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[got] = '\0';
    // Arguments in cmdline are separated by NULs, so building the string from buf stops after the
    // first one. With no slash, rfind gives npos and npos + 1 is 0, which keeps the whole text.
    std::string arg0(buf);
    if (!arg0.empty()) return arg0.substr(arg0.rfind('/') + 1);
  }
  if (FILE* f = std::fopen((base + "/comm").c_str(), "rb")) {
    std::size_t got = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    std::string comm(buf, got);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }
  return {};
}

}  // namespace

bool CProcessCheck::GetItemsList() {
  FreeItems();
  DIR* dir = opendir("/proc");
  if (!dir) {
    Q9LOG_WARN("CProcessCheck::GetItemsList", "Failed to create process snapshot");
    return false;
  }
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    // Process folders in /proc have names made of digits only; entries such as "self" are skipped.
    if (!*n || std::strspn(n, "0123456789") != std::strlen(n)) continue;
    std::string name = ProgramName(n);
    // A process may end between readdir and the reads, which leaves no name; it is left out and
    // the scan goes on.
    if (!name.empty()) append(name.c_str());
  }
  closedir(dir);
  return true;
}
