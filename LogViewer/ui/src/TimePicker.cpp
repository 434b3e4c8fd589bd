/*
 * Shows and edits a time of day as text beside a spin button, driven by a format such as "h:mm
 * tt". Formatting, parsing and finding the field at the caret all walk the same token split of
 * that format. Typed text goes through Parse into m_value, while a step changes m_value first and
 * then rewrites the text. Both paths end in a wxEVT_TIME_CHANGED event, which SetValue does not
 * send.
 */
#include "TimePicker.h"

#include <wx/dateevt.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include <vector>

namespace {

// One element of a format: a field letter run, or literal text.
struct Token {
  wxChar letter = 0;  // 'h', 'H', 'm', 's', 't'; 0 for literal text
  int count = 0;
  wxString literal;
};

// A run of one field letter becomes one token and neighbouring other characters join into one
// literal: "hh:mm" gives h with count 2, the literal ":" and m with count 2.
std::vector<Token> Tokens(const wxString& format) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < format.length();) {
    wxChar c = format[i];
    if (c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't') {
      std::size_t j = i;
      while (j < format.length() && format[j] == c) ++j;
      out.push_back(Token{c, static_cast<int>(j - i), wxString()});
      i = j;
    } else {
      if (out.empty() || out.back().letter) out.push_back(Token{});
      out.back().literal += c;
      ++i;
    }
  }
  return out;
}

wxString Number(int value, int count) { return wxString::Format(count >= 2 ? "%02d" : "%d", value); }

}  // namespace

wxString CTimePicker::Format(const wxDateTime& value, const wxString& format) {
  if (!value.IsValid()) return wxString();
  const int hour = value.GetHour(), minute = value.GetMinute(), second = value.GetSecond();
  wxString out;
  for (const Token& t : Tokens(format)) {
    switch (t.letter) {
      // Midnight and noon both show as 12, because hours 0 and 12 leave remainder 0; hour 15 shows
      // as 3.
      case 'h': out += Number(hour % 12 == 0 ? 12 : hour % 12, t.count); break;
      case 'H': out += Number(hour, t.count); break;
      case 'm': out += Number(minute, t.count); break;
      case 's': out += Number(second, t.count); break;
      case 't': out += wxString(hour < 12 ? "AM" : "PM").Left(t.count >= 2 ? 2 : 1); break;
      default: out += t.literal; break;
    }
  }
  return out;
}

// The whole text must fit the format, and *out is written only on success. The date and the fields
// that the format lacks come from base, so with "h:mm tt" the seconds stay as they were.
bool CTimePicker::Parse(const wxString& text, const wxString& format, const wxDateTime& base, wxDateTime* out) {
  int hour = base.IsValid() ? base.GetHour() : 0, minute = base.IsValid() ? base.GetMinute() : 0;
  int second = base.IsValid() ? base.GetSecond() : 0;
  int half = -1;  // 0 AM, 1 PM, -1 not in the format
  bool twelve = false;
  std::size_t at = 0;
  // Takes one digit up to the given limit, so "9" and "09" both fit "h" as well as "hh".
  auto digits = [&](int most, int* value) {
    std::size_t from = at;
    int v = 0;
    while (at < text.length() && at - from < static_cast<std::size_t>(most) && wxIsdigit(text[at])) v = v * 10 + (text[at++] - '0');
    if (at == from) return false;
    *value = v;
    return true;
  };
  for (const Token& t : Tokens(format)) {
    switch (t.letter) {
      case 'h':
      case 'H':
        if (!digits(2, &hour)) return false;
        twelve = t.letter == 'h';
        break;
      case 'm':
        if (!digits(2, &minute)) return false;
        break;
      case 's':
        if (!digits(2, &second)) return false;
        break;
      // A single A or P in either case is enough; the M after it is optional.
      case 't': {
        while (at < text.length() && text[at] == ' ') ++at;
        if (at >= text.length()) return false;
        wxChar c = wxToupper(text[at]);
        if (c != 'A' && c != 'P') return false;
        half = c == 'P';
        ++at;
        if (at < text.length() && wxToupper(text[at]) == 'M') ++at;
        break;
      }
      default:
        for (wxChar c : t.literal) {
          // A space in the format matches a run of spaces or none, so "9:05PM" fits "h:mm tt".
          if (c == ' ') {
            while (at < text.length() && text[at] == ' ') ++at;
            continue;
          }
          if (at >= text.length() || text[at] != c) return false;
          ++at;
        }
        break;
    }
  }
  while (at < text.length() && text[at] == ' ') ++at;
  if (at != text.length()) return false;
  if (twelve) {
    if (hour < 1 || hour > 12) return false;
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    if (half >= 0) hour = hour % 12 + (half ? 12 : 0);
  } else if (hour > 23) {
    return false;
  }
  if (minute > 59 || second > 59) return false;
  wxDateTime v = base.IsValid() ? base : wxDateTime::Today();
  v.SetHour(static_cast<wxDateTime::wxDateTime_t>(hour));
  v.SetMinute(static_cast<wxDateTime::wxDateTime_t>(minute));
  v.SetSecond(static_cast<wxDateTime::wxDateTime_t>(second));
  *out = v;
  return true;
}

CTimePicker::CTimePicker(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER) {
  m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  m_spin = new wxSpinButton(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_WRAP);
  // The button's position is not read, just its up and down events; the wide range leaves both
  // arrows room to move.
  m_spin->SetRange(-1000000, 1000000);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(m_text, 1, wxEXPAND);
  row->Add(m_spin, 0, wxEXPAND);
  SetSizer(row);
  Layout();
  m_spin->Bind(wxEVT_SPIN_UP, [this](wxSpinEvent&) { Step(1); });
  m_spin->Bind(wxEVT_SPIN_DOWN, [this](wxSpinEvent&) { Step(-1); });
  m_text->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_UP) Step(1);
    else if (e.GetKeyCode() == WXK_DOWN) Step(-1);
    else e.Skip();
  });
  m_text->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnTyped(); });
  m_text->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    Render();  // a half-typed text goes back to the value
    e.Skip();
  });
}

void CTimePicker::SetFormat(const wxString& format) {
  m_format = format;
  Render();
}

void CTimePicker::SetValue(const wxDateTime& value) {
  m_value = value;
  Render();
}

wxString CTimePicker::GetText() const { return m_text->GetValue(); }

bool CTimePicker::Enable(bool enable) {
  m_text->Enable(enable);
  m_spin->Enable(enable);
  return wxPanel::Enable(enable);
}

void CTimePicker::Render() {
  m_showing = true;
  // The text can shrink, so the caret is clamped: when "10:00 AM" becomes "9:59 AM", a caret at 8
  // goes to 7.
  long caret = m_text->GetInsertionPoint();
  m_text->ChangeValue(Format(m_value, m_format));
  m_text->SetInsertionPoint(std::min<long>(caret, m_text->GetLastPosition()));
  m_showing = false;
}

// Adds up token widths as m_value would be shown. For "10:05 AM" under "h:mm tt", carets 0 to 2
// give the hour, 3 to 5 the minute and 6 to 8 the half. A format without fields gives kHour.
CTimePicker::Field CTimePicker::FieldAtCaret() const {
  // The field whose text holds the caret, or the one just before it.
  long caret = m_text->GetInsertionPoint(), at = 0;
  Field found = kHour;
  bool any = false;
  for (const Token& t : Tokens(m_format)) {
    long width = t.letter ? static_cast<long>(Format(m_value, t.letter == 't' ? wxString(t.count >= 2 ? "tt" : "t")
                                                                              : wxString(t.count, t.letter)).length())
                          : static_cast<long>(t.literal.length());
    if (t.letter) {
      Field f = t.letter == 'm' ? kMinute : t.letter == 's' ? kSecond : t.letter == 't' ? kHalf : kHour;
      if (!any || caret >= at) found = f;
      any = true;
      if (caret <= at + width) break;
    }
    at += width;
  }
  return found;
}

void CTimePicker::Step(int delta) {
  if (!IsEnabled()) return;
  if (!m_value.IsValid()) m_value = wxDateTime::Today();
  wxDateTime v = m_value;
  // Fields wrap without a carry: minute 59 plus one is (59 + 60 + 1) % 60 = 0 in the same hour,
  // and hour 0 minus one is 23 on the same date. The half moves by 12 hours in either direction.
  switch (FieldAtCaret()) {
    case kHour: v.SetHour(static_cast<wxDateTime::wxDateTime_t>((v.GetHour() + 24 + delta) % 24)); break;
    case kMinute: v.SetMinute(static_cast<wxDateTime::wxDateTime_t>((v.GetMinute() + 60 + delta) % 60)); break;
    case kSecond: v.SetSecond(static_cast<wxDateTime::wxDateTime_t>((v.GetSecond() + 60 + delta) % 60)); break;
    case kHalf: v.SetHour(static_cast<wxDateTime::wxDateTime_t>((v.GetHour() + 12) % 24)); break;
  }
  m_value = v;
  Render();
  Changed();
}

void CTimePicker::OnTyped() {
  if (m_showing) return;
  wxDateTime v;
  // Half-typed text leaves the value alone, and Render puts the old text back when the focus
  // leaves.
  if (!Parse(m_text->GetValue(), m_format, m_value, &v)) return;
  if (m_value.IsValid() && v.IsEqualTo(m_value)) return;
  m_value = v;
  Changed();
}

void CTimePicker::Changed() {
  // A wxDateEvent is a command event, so it travels up to the parent, which can bind to it by this
  // id.
  wxDateEvent e(this, m_value, wxEVT_TIME_CHANGED);
  e.SetId(GetId());
  ProcessWindowEvent(e);
}
