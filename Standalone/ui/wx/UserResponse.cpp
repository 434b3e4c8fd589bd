/*
 * Asks a yes/no question in a modal dialog. The constructor builds the text and both buttons, each
 * button ends the modal loop with its own id, and Ask centres the box and returns that id.
 */
#include "UserResponse.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

constexpr int kTemplate = 2138;
constexpr int kQuestionStatic = 2140;
constexpr const char* kCaption = "Zorvane Vardle Client\xe2\x84\xa2";

}  // namespace

CUserResponse::CUserResponse(wxWindow* parent, const CString& question)
    : wxDialog(parent, kTemplate, wxString::FromUTF8(kCaption)), m_question(question) {
  SetBackgroundColour(*wxWHITE);
  if (wxTopLevelWindow* top = parent ? dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(parent)) : nullptr)
    SetIcons(top->GetIcons());
  auto* column = new wxBoxSizer(wxVERTICAL);
  // No prefix processing: an "&" of the question is shown as it is.
  m_static = new wxStaticText(this, kQuestionStatic, wxString::FromUTF8(question.GetString()), wxDefaultPosition,
                              wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
  m_static->SetLabelText(wxString::FromUTF8(question.GetString()));
  m_static->SetFont(wxFont(wxFontInfo(11).FaceName("Tahoma")));
  m_static->SetBackgroundColour(*wxWHITE);
  column->Add(m_static, 1, wxEXPAND | wxALL, 12);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* yes = new wxButton(this, kYes, "Yes");
  auto* no = new wxButton(this, kNo, "No");
  buttons->Add(yes, 0, wxRIGHT, 8);
  buttons->Add(no, 0);
  column->Add(buttons, 0, wxALIGN_CENTRE | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  // The fit comes after the font is set, so the box is sized for the text as it is shown.
  SetSizerAndFit(column);
  yes->SetDefault();
  SetAffirmativeId(kYes);
  // Esc and the window's close button act as a press of No.
  SetEscapeId(kNo);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kYes); }, kYes);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kNo); }, kNo);
}

int CUserResponse::Ask() {
  CentreOnParent();
  // Whatever else ends the modal loop counts as No.
  return ShowModal() == kYes ? kYes : kNo;
}
