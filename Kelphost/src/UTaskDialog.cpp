/*
 * Shows a task dialog built from ordinary dialog controls and collects the user's choice. Callers
 * first add buttons and radio buttons and set the texts, which are only stored; Show then lays
 * them out as a template and runs it as a modal dialog. StaticProc ties the window to the object
 * and Proc turns messages into calls of the On... handlers, which can keep the dialog open. The
 * results stay in members after Show returns. While the window exists, m_hWnd is set and the text
 * setters also update the screen.
 */
#include "UTaskDialog.h"

#include <algorithm>

#include "HostResources.h"
#include "m_registry.h"
#include "m_wide.h"
#include "msg/window.h"

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr int kTextWidth = 62;

// The DWORD of the root's key; false when it is not set.
bool ReadSetting(HKEY root, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  // The size goes in as the room available, 4 bytes, so longer data makes the query fail.
  DWORD type = 0, size = sizeof *value;
  LONG rc = RegQueryValueExA(key, "UseTaskDialogs", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD;
}

// The user's setting wins and the machine's is read only when the user has none. With 0 for the
// user and 1 for the machine the answer is false; with neither set, the initial 1 leaves task
// dialogs on.
bool TaskDialogsEnabled() {
  DWORD value = 1;
  if (!ReadSetting(HKEY_CURRENT_USER, &value)) ReadSetting(HKEY_LOCAL_MACHINE, &value);
  return value != 0;
}

// A string that is missing or empty gives an empty result, not an error.
std::string ModuleString(HINSTANCE module, UINT id) {
  char buffer[2048] = {};
  return LoadStringA(module, id, buffer, sizeof buffer) > 0 ? std::string(buffer) : std::string();
}

// Shield shares the warning picture; None gives an empty name.
const char* IconName(UTaskDialog::Icon icon) {
  switch (icon) {
    case UTaskDialog::Icon::Warning: return "warning";
    case UTaskDialog::Icon::Error: return "error";
    case UTaskDialog::Icon::Information: return "information";
    case UTaskDialog::Icon::Shield: return "warning";
    case UTaskDialog::Icon::None: break;
  }
  return "";
}

// Counts line breaks plus one, so empty text still takes one line and "a\nb" takes two.
int LineCount(const CString& text) {
  int lines = 1;
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] == '\n') ++lines;
  return lines;
}

}  // namespace

// The registry is consulted here, once per object, not at each Show.
UTaskDialog::UTaskDialog(HINSTANCE module) : m_hModule(module), m_bAvailable(TaskDialogsEnabled()) {}

UTaskDialog::~UTaskDialog() = default;

int UTaskDialog::AddButton(UINT textId, int buttonId) {
  return AddButton(FromUtf8String(ModuleString(m_hModule, textId)), buttonId);
}

// Returns the position in the list, not the id. The order of the calls is the order on screen.
int UTaskDialog::AddButton(const CStringW& text, int buttonId) {
  m_buttons.push_back({buttonId, ToUtf8String(text)});
  return static_cast<int>(m_buttons.size()) - 1;
}

int UTaskDialog::AddRadioButton(UINT textId, int radioId) {
  m_radios.push_back({radioId, ModuleString(m_hModule, textId)});
  return static_cast<int>(m_radios.size()) - 1;
}

void UTaskDialog::SetWindowTitle(const CStringW& title) {
  m_csTitle = Narrow(title);
  if (m_hWnd) SetWindowTextA(m_hWnd, m_csTitle.GetString());
}

// The unwrapped text is kept and wrapped at each use. On an open dialog only the text changes; the
// control keeps the size the template gave it.
void UTaskDialog::SetMainInstruction(const CStringW& text) {
  m_csInstruction = Narrow(text);
  if (m_hWnd)
    SetDlgItemTextA(m_hWnd, kInstructionId, q9::NAContainer::WrapText(m_csInstruction, kTextWidth).GetString());
}

void UTaskDialog::SetMainIcon(Icon icon) {
  m_eIcon = icon;
  if (m_hWnd) SetDlgItemTextA(m_hWnd, kIconId, IconName(icon));
}

void UTaskDialog::SetVerificationText(const CStringW& text) {
  m_csVerification = Narrow(text);
  if (m_hWnd) SetDlgItemTextA(m_hWnd, kVerificationId, m_csVerification.GetString());
}

// OK and Cancel count only while their common-button flag is set; custom buttons count by id.
bool UTaskDialog::IsButton(int id) const {
  if (id == IDCANCEL && (m_dwCommonButtons & TDCBF_CANCEL_BUTTON)) return true;
  if (id == IDOK && (m_dwCommonButtons & TDCBF_OK_BUTTON)) return true;
  return std::any_of(m_buttons.begin(), m_buttons.end(), [id](const Item& b) { return b.id == id; });
}

bool UTaskDialog::IsRadio(int id) const {
  return std::any_of(m_radios.begin(), m_radios.end(), [id](const Item& r) { return r.id == id; });
}

DlgTemplate UTaskDialog::BuildTemplate() const {
  // Dialog units: a column of elements right of the icon, one below the other.
  DlgTemplate t;
  t.title = m_csTitle.GetString();
  t.cx = 320;
  // With an icon the column starts at 35: margin 7, icon 21, gap 7. That leaves a width of 278,
  // against 306 without an icon.
  const short left = m_eIcon == Icon::None ? 7 : 35;
  const short width = static_cast<short>(t.cx - left - 7);
  short y = 7;
  if (m_eIcon != Icon::None) t.items.push_back({ControlKind::Icon, kIconId, IconName(m_eIcon), 7, 7, 21, 20});
  CString instruction = q9::NAContainer::WrapText(m_csInstruction, kTextWidth);
  // Nine units a line, but at least the icon's height of 20: two lines get 20, three get 27.
  short textHeight = static_cast<short>(std::max(20, 9 * LineCount(instruction)));
  t.items.push_back({ControlKind::Static, kInstructionId, instruction.GetString(), left, y, width, textHeight, SS_NOPREFIX});
  y = static_cast<short>(y + textHeight + 6);
  bool firstRadio = true;
  for (const Item& r : m_radios) {
    CString text = q9::NAContainer::WrapText(CString(r.text), kTextWidth);
    short h = static_cast<short>(std::max(12, 9 * LineCount(text) + 2));
    // Only the first radio button carries WS_GROUP, which starts the group the others belong to.
    t.items.push_back({ControlKind::RadioButton, r.id, text.GetString(), left, y, width, h,
                       static_cast<DWORD>(WS_TABSTOP | (firstRadio ? WS_GROUP : 0))});
    firstRadio = false;
    y = static_cast<short>(y + h + 2);
  }
  const bool links = (m_dwFlags & TDF_USE_COMMAND_LINKS) != 0;
  for (const Item& b : m_buttons) {
    // Without command links the custom buttons are skipped here and go into the bottom row
    // instead.
    if (links) {
      CString text = q9::NAContainer::WrapText(CString(b.text), kTextWidth - 4);
      short h = static_cast<short>(9 * LineCount(text) + 12);
      DWORD style = WS_TABSTOP | (b.id == m_nDefaultButton ? BS_DEFCOMMANDLINK : BS_COMMANDLINK);
      t.items.push_back({ControlKind::Button, b.id, text.GetString(), left, y, width, h, style});
      y = static_cast<short>(y + h + 3);
    }
  }
  y = static_cast<short>(y + 4);
  if (!m_csVerification.IsEmpty()) {
    t.items.push_back({ControlKind::CheckBox, kVerificationId, m_csVerification.GetString(), 7, y, 200, 12, WS_TABSTOP});
  }
  // The push buttons of the bottom row, right-aligned: custom ones (without
  // command links), then OK and Cancel.
  std::vector<Item> row;
  if (!links) row = m_buttons;
  if (m_dwCommonButtons & TDCBF_OK_BUTTON) row.push_back({IDOK, "OK"});
  if (m_dwCommonButtons & TDCBF_CANCEL_BUTTON) row.push_back({IDCANCEL, "Cancel"});
  // Each button is 60 wide with gaps of 5. For two, x starts at 320 - 7 - 120 - 5 = 188; the
  // second runs from 253 to 313, which leaves the right margin of 7.
  short x = static_cast<short>(t.cx - 7 - 60 * static_cast<int>(row.size()) - 5 * (static_cast<int>(row.size()) - 1));
  for (const Item& b : row) {
    DWORD style = WS_TABSTOP | (b.id == m_nDefaultButton ? BS_DEFPUSHBUTTON : 0);
    t.items.push_back({ControlKind::Button, b.id, b.text, x, y, 60, 14, style});
    x = static_cast<short>(x + 65);
  }
  // The bottom row's height of 14 counts only if it holds a button or the check box.
  t.cy = static_cast<short>(y + (row.empty() && m_csVerification.IsEmpty() ? 0 : 14) + 7);
  return t;
}

// Any result but S_OK means that no choice was made, and the caller can fall back to another
// dialog, as showTrustDialog does. Buttons and radio buttons must be added before this call, since
// the template is built from them here.
HRESULT UTaskDialog::Show(HWND parent) {
  if (!m_bAvailable) return -1;
  m_nButtonResult = 0;
  m_nRadioResult = 0;
  m_bVerificationChecked = FALSE;
  m_dialogs.AddDialog(LANG_ENGLISH_US, kTemplateId, BuildTemplate());
  // Clears an older error, so that a failure which sets none is reported as E_FAIL and not under a
  // stale code.
  SetLastError(0);
  INT_PTR r = DialogBoxParamA(m_dialogs.handle(), MAKEINTRESOURCEA(kTemplateId), parent, &UTaskDialog::StaticProc,
                              reinterpret_cast<LPARAM>(this));
  if (r == -1) {
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
  }
  return S_OK;
}

INT_PTR UTaskDialog::StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The object arrives as lParam of WM_INITDIALOG only. Messages sent before that find no pointer
  // and are left to the default handling.
  if (message == WM_INITDIALOG) SetWindowLongPtrA(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(lParam));
  auto* self = reinterpret_cast<UTaskDialog*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  return self ? self->Proc(hwnd, message, wParam, lParam) : FALSE;
}

INT_PTR UTaskDialog::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      // Set before the handler below runs, so that setters called from it reach the window.
      m_hWnd = hwnd;
      if (!m_radios.empty()) {
        // A default of 0 means none was chosen, and the first radio button is taken. The result is
        // thus valid even if the user never clicks one.
        m_nRadioResult = m_nDefaultRadio ? m_nDefaultRadio : m_radios.front().id;
        CheckDlgButton(hwnd, m_nRadioResult, BST_CHECKED);
      }
      if (m_nDefaultButton) SetFocus(GetDlgItem(hwnd, m_nDefaultButton));
      if (m_dwFlags & TDF_CALLBACK_TIMER) {
        m_dwTimerStart = GetTickCount();
        SetTimer(hwnd, kTimerId, 200, nullptr);
      }
      OnDialogConstructed();
      // FALSE keeps the focus set above; TRUE would let the dialog manager move it to the first
      // control.
      return FALSE;
    case WM_TIMER: {
      if (wParam != kTimerId) return FALSE;
      bool reset = false;
      // The handler gets the milliseconds since the start, measured by the clock rather than by
      // counting ticks, and can restart the count through reset.
      OnTimer(GetTickCount() - m_dwTimerStart, reset);
      if (reset) m_dwTimerStart = GetTickCount();
      return TRUE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wParam);
      if (HIWORD(wParam) != BN_CLICKED) return FALSE;
      // Radio buttons are tested before the check box and the buttons, so their ids must not
      // overlap: a button with a radio button's id would never reach OnButtonClicked.
      if (IsRadio(id)) {
        for (const Item& r : m_radios) CheckDlgButton(hwnd, r.id, r.id == id ? BST_CHECKED : BST_UNCHECKED);
        m_nRadioResult = id;
        OnRadioButtonClicked(id);
        return TRUE;
      }
      if (id == kVerificationId) {
        m_bVerificationChecked = IsDlgButtonChecked(hwnd, id) == BST_CHECKED;
        OnVerificationClicked(m_bVerificationChecked != FALSE);
        return TRUE;
      }
      // Closing the window counts as Cancel, as it does for a task dialog.
      if (!IsButton(id) && id != IDCANCEL) return FALSE;
      // The dialog stays open, with no result recorded, unless the handler sets this to true.
      bool allowClose = false;
      OnButtonClicked(id, allowClose);
      if (allowClose) {
        m_nButtonResult = id;
        EndDialog(hwnd, id);
      }
      return TRUE;
    }
    case WM_DESTROY:
      // From here on the setters only store their values again.
      m_hWnd = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}
