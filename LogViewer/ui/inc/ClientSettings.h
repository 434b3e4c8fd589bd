// The client settings dialog. The application makes the object once and keeps
// it; its window exists only while it is shown, modally.
#pragma once

class wxWindow;

class CClientSettings {
 public:
  explicit CClientSettings(wxWindow* parent);
  CClientSettings(const CClientSettings&) = delete;
  CClientSettings& operator=(const CClientSettings&) = delete;

  // Shows the dialog modally over the window given (else the parent it was
  // made with) and returns wxID_OK or wxID_CANCEL; wxID_CANCEL as well when
  // its owner is destroyed while it waits (the program is ending).
  int DoModal(wxWindow* over = nullptr);
  // Whether its window is up.
  bool IsShown() const { return m_bShown; }

  // The header band's control and the dialog's caption.
  static constexpr int kHeaderBand = 1078;
  static constexpr const char* kCaption = "Settings";

 private:
  wxWindow* m_pParent;
  bool m_bShown = false;
};
