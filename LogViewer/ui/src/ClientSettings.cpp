#include "ClientSettings.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/weakref.h>

#include "XColorStatic.h"

CClientSettings::CClientSettings(wxWindow* parent) : m_pParent(parent) {}

int CClientSettings::DoModal(wxWindow* over) {
  wxWeakRef<wxWindow> owner(over ? over : m_pParent);
  // Not a child of its owner: a modal dialog deleted with its owner while its
  // loop runs would be used by that loop after it is freed. It is modal over
  // the active window (the owner), and ends when the owner goes.
  auto* dialog = new wxDialog(nullptr, wxID_ANY, kCaption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
  dialog->SetBackgroundColour(*wxWHITE);
  auto* band = new CMyStatic();
  band->Create(dialog, kHeaderBand, wxDefaultPosition, wxSize(320, 40));
  band->m_text = kCaption;
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(band, 0, wxEXPAND);
  sizer->Add(new wxButton(dialog, wxID_OK, "OK"), 0, wxALIGN_RIGHT | wxALL, 10);
  dialog->SetSizerAndFit(sizer);
  bool ownerGone = false;
  auto onOwnerGone = [dialog, &ownerGone](wxWindowDestroyEvent& e) {
    e.Skip();
    ownerGone = true;
    if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
  };
  if (owner) {
    dialog->CentreOnScreen();
    const wxRect area = owner->GetScreenRect();
    dialog->Move(area.x + (area.width - dialog->GetSize().x) / 2, area.y + (area.height - dialog->GetSize().y) / 2);
    owner->Bind(wxEVT_DESTROY, onOwnerGone);
  } else {
    dialog->CentreOnScreen();
  }
  m_bShown = true;
  const int result = dialog->ShowModal();
  m_bShown = false;
  if (owner) owner->Unbind(wxEVT_DESTROY, onOwnerGone);
  dialog->Destroy();
  return result == wxID_OK && !ownerGone ? wxID_OK : wxID_CANCEL;
}
