/*
 * Shows a modal progress box while a watched integer keeps a given value. A timer polls it every
 * 50 ms; Tick moves the gauge or ends the box with wxID_OK, and RunWaitBox adds a one-shot limit
 * that ends it with wxID_CANCEL.
 */
#include "WaitDlg.h"

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

constexpr int kPeriod = 50;
constexpr int kRange = 100, kStep = 10;

}  // namespace

CWaitDlg::CWaitDlg(const volatile int* value, wxWindow* parent, int waitFor)
    : wxDialog(parent, IDD_WAIT_DLG, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxBORDER_DEFAULT),
      m_value(value),
      m_waitFor(waitFor),
      m_timer(this) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, "Processing... Please wait"), 0, wxLEFT | wxRIGHT | wxTOP, 10);
  m_progress = new wxGauge(this, IDC_WAIT_PROGRESS, kRange, wxDefaultPosition, wxSize(220, -1));
  sizer->Add(m_progress, 0, wxEXPAND | wxALL, 10);
  SetSizerAndFit(sizer);
  // 180 pixels left of the parent's horizontal centre, 7 below its vertical centre.
  if (parent) {
    const wxRect p = parent->GetScreenRect();
    Move(p.x + p.width / 2 - 180, p.y + p.height / 2 + 7);
  }
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
  // A close request is refused, so the wait ends through the value or the limit.
  Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& e) { e.Veto(); });
  m_timer.Start(kPeriod);
}

CWaitDlg::~CWaitDlg() { m_timer.Stop(); }

bool CWaitDlg::Tick() {
  // A null pointer counts as finished.
  if (!m_value || *m_value != m_waitFor) {
    m_timer.Stop();
    if (IsModal()) EndModal(wxID_OK);
    return true;
  }
  ++m_steps;
  // The gauge fills up and starts over: 90 gives 100, then 110 % 110 gives 0.
  m_progress->SetValue((m_progress->GetValue() + kStep) % (kRange + kStep));
  return false;
}

// The integer must stay valid until this returns, as each tick reads it.
int RunWaitBox(const volatile int* value, wxWindow* parent, std::chrono::milliseconds limit, int waitFor) {
  CWaitDlg box(value, parent, waitFor);
  wxTimer giveUp;
  giveUp.Bind(wxEVT_TIMER, [&box](wxTimerEvent&) {
    if (box.IsModal()) box.EndModal(wxID_CANCEL);
  });
  giveUp.StartOnce(static_cast<int>(limit.count()));
  const int result = box.ShowModal();
  giveUp.Stop();
  return result;
}
