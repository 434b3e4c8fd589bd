// The application's yes/no question (dialog 2138): the question in a centred
// static on white, Yes (the default) and No; IDOK for yes, IDCANCEL for no.
#pragma once

#include <wx/dialog.h>

#include "m_strings.h"

class wxStaticText;

class CUserResponse : public wxDialog {
 public:
  // Results of the question.
  static constexpr int kYes = 1;  // IDOK
  static constexpr int kNo = 2;   // IDCANCEL

  CUserResponse(wxWindow* parent, const CString& question);
  // Modal; kYes or kNo (closing the window is No).
  int Ask();
  const CString& Question() const { return m_question; }
  wxStaticText* QuestionStatic() const { return m_static; }

 private:
  CString m_question;
  wxStaticText* m_static = nullptr;
};
