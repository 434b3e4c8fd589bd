// A time picker that shows its value in a format of the classic picker's
// letters: h/hh hours of 12 (H/HH of 24), m/mm minutes, s/ss seconds, t/tt
// the first letter or the whole of AM/PM; other characters stand as they
// are. The value keeps what the format does not show (the seconds behind
// "h:mm tt"). Up and Down, or the spin arrows, step the field at the caret;
// typing a time that the format reads sets it. A change made by the user
// sends wxEVT_TIME_CHANGED with the picker's id; SetValue sends nothing.
#pragma once

#include <wx/datetime.h>
#include <wx/panel.h>

#include <string>

class wxSpinButton;
class wxTextCtrl;

class CTimePicker : public wxPanel {
 public:
  CTimePicker(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

  void SetFormat(const wxString& format);
  const wxString& GetFormat() const { return m_format; }
  // Only the time of day counts; an invalid value shows an empty text.
  void SetValue(const wxDateTime& value);
  wxDateTime GetValue() const { return m_value; }
  // The text the picker shows.
  wxString GetText() const;
  bool Enable(bool enable = true) override;

  // The value's text in a format; the value a text in that format gives
  // (false when it does not read). Public for tests.
  static wxString Format(const wxDateTime& value, const wxString& format);
  static bool Parse(const wxString& text, const wxString& format, const wxDateTime& base, wxDateTime* out);

 private:
  enum Field { kHour, kMinute, kSecond, kHalf };
  void Render();
  void Step(int delta);
  void OnTyped();
  void Changed();
  Field FieldAtCaret() const;

  wxTextCtrl* m_text = nullptr;
  wxSpinButton* m_spin = nullptr;
  wxString m_format = "HH:mm:ss";
  wxDateTime m_value;
  bool m_showing = false;  // the text is being set by the picker itself
};
