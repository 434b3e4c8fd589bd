// Boolean expressions over a list of names: operands are wildcard patterns,
// true when a name of the list matches; AND, OR, NOT and brackets combine
// them. CProcessCheck fills the list with the names of the running programs,
// so "NdisInstall.exe" tells whether such a program runs.
#pragma once

class CExpressionCheck {
 public:
  CExpressionCheck() = default;
  virtual ~CExpressionCheck();
  CExpressionCheck(const CExpressionCheck&) = delete;
  CExpressionCheck& operator=(const CExpressionCheck&) = delete;

  // 1 true, 0 false, -1 not answerable. With a trace pointer, *trace receives
  // a malloc'ed text of the evaluation (or null), which the caller frees.
  virtual int CheckExpression(const char* expression, char** trace);
  // False for a null text or when "(" and ")" are not as many.
  virtual bool CheckSyntax(const char* expression);
  // Adds one name, in upper case.
  virtual bool append(const char* name);
  // Fills the names afresh.
  virtual bool GetItemsList() = 0;

  // Exposed for tests: whether a pattern (upper case) matches one of the names.
  bool MatchesItem(const char* pattern) const;

 protected:
  void FreeItems();

  char* m_pItems = nullptr;  // names, each followed by '\0', a further '\0' ends the list
  int m_iLength = 0;         // bytes of names in use, without the final '\0'
  int m_iCapacity = 0;
};

class CProcessCheck : public CExpressionCheck {
 public:
  // The file names of the running processes' programs, read from /proc.
  bool GetItemsList() override;
};
