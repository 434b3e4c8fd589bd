// The dialog manager, in the shape of the classic one: a dialog is made from a
// template (built in code, kept in a resource module with the string tables of
// the nine languages), its procedure receives WM_INITDIALOG, WM_COMMAND and
// WM_DESTROY, and its controls are reached by their identifiers. Dialogs and
// controls are windows of the message layer (IsWindow, DestroyWindow,
// SendMessage work on them) and belong to the thread that made them.
//
// What the user sees comes from the backend (dlg/backend.h): wxWidgets in the
// programs, a scripted driver in tests. Without a backend no dialog can be
// shown: DialogBoxParamA answers -1 (last error ERROR_NOT_SUPPORTED).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/window.h"

// A module that holds resources: a ResourceModule (below) seen as a handle.
using HINSTANCE = void*;
using HMODULE = HINSTANCE;
using INT_PTR = std::intptr_t;
using LANGID = WORD;
using COLORREF = DWORD;
using DLGPROC = INT_PTR (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

inline LPCSTR MAKEINTRESOURCEA(int id) { return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(id))); }
inline bool IS_INTRESOURCE(LPCSTR name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }
inline WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16)); }
inline WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }

constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;

// Messages.
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;

// Progress bars: the range, the position (kept within the range) and the step
// of PBM_STEPIT, which starts again from the low end once it passes the high
// one. Each setter answers the previous value (PBM_SETRANGE32 answers nothing).
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;  // wParam TRUE: the low end, else the high one
constexpr UINT PBM_GETPOS = WM_USER + 8;

// WM_WINDOWPOSCHANGING: a dialog about to be shown gets SWP_SHOWWINDOW in the
// flags; a procedure that removes it keeps the dialog unmapped (a modal one
// still runs its loop).
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x, y, cx, cy;
  UINT flags;
};

// Command identifiers and notifications.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;

// Window styles.
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_EX_LAYERED = 0x00080000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
// A command link: a tall button whose text says what choosing it does.
constexpr DWORD BS_COMMANDLINK = 0x000E;
constexpr DWORD BS_DEFCOMMANDLINK = 0x000F;
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr DWORD SS_NOPREFIX = 0x0080;
constexpr DWORD SS_SUNKEN = 0x1000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020;

// ShowWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Window slots.
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;
constexpr int GW_OWNER = 4;
constexpr DWORD LWA_ALPHA = 0x2;

// List view.
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_GETITEMA = LVM_FIRST + 5;
constexpr UINT LVM_INSERTITEMA = LVM_FIRST + 7;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
constexpr UINT LVM_INSERTCOLUMNA = LVM_FIRST + 27;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
constexpr UINT LVM_GETITEMTEXTA = LVM_FIRST + 45;
constexpr UINT LVM_SETITEMTEXTA = LVM_FIRST + 46;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
constexpr UINT LVIF_TEXT = 0x1;
constexpr UINT LVIF_PARAM = 0x4;
constexpr UINT LVIF_STATE = 0x8;
constexpr UINT LVIS_FOCUSED = 0x1;
constexpr UINT LVIS_SELECTED = 0x2;
constexpr UINT LVNI_ALL = 0x0;
constexpr UINT LVNI_SELECTED = 0x2;
constexpr UINT LVCF_FMT = 0x1;
constexpr UINT LVCF_WIDTH = 0x2;
constexpr UINT LVCF_TEXT = 0x4;
constexpr UINT LVCF_SUBITEM = 0x8;
constexpr int LVCFMT_LEFT = 0;

struct LVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
};

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};

// --- templates and resources --------------------------------------------------------

enum class ControlKind { Static, Edit, Button, CheckBox, RadioButton, GroupBox, ListView, Icon, ComboBox, ProgressBar };

// One control of a template; position and size in dialog units.
struct DlgItemTemplate {
  ControlKind kind;
  int id;  // -1 for controls nobody addresses (labels, icons)
  std::string text;  // caption; for an icon the icon's name ("warning", "question", "information", "error")
  short x, y, cx, cy;
  DWORD style = 0;
};

struct DlgTemplate {
  std::string title;
  short cx = 0, cy = 0;  // dialog units
  std::string font = "MS Shell Dlg";
  int pointSize = 8;
  std::vector<DlgItemTemplate> items;
};

// Language identifiers of the nine languages.
constexpr LANGID LANG_ENGLISH_US = 0x0409;
constexpr LANGID LANG_GERMAN_DE = 0x0407;
constexpr LANGID LANG_SPANISH_ES = 0x0C0A;
constexpr LANGID LANG_FRENCH_FR = 0x040C;
constexpr LANGID LANG_CHINESE_TRADITIONAL = 0x0404;
constexpr LANGID LANG_JAPANESE_JP = 0x0411;
constexpr LANGID LANG_KOREAN_KR = 0x0412;
constexpr LANGID LANG_RUSSIAN_RU = 0x0419;
constexpr LANGID LANG_CHINESE_SIMPLIFIED = 0x0804;

namespace q9dlg {

// The resources of one module: dialog templates and string tables per language.
// A lookup takes the user's language, else one of the same primary language,
// else English.
class ResourceModule {
 public:
  explicit ResourceModule(std::string name) : name_(std::move(name)) {}
  ResourceModule(const ResourceModule&) = delete;
  ResourceModule& operator=(const ResourceModule&) = delete;

  void AddDialog(LANGID lang, int id, DlgTemplate dialog);
  void AddString(LANGID lang, UINT id, std::string text);
  const DlgTemplate* FindDialog(int id, LANGID lang) const;
  const std::string* FindString(UINT id, LANGID lang) const;
  const std::string& name() const { return name_; }
  HINSTANCE handle() { return this; }

 private:
  template <class Map>
  static auto Pick(const Map& byLang, LANGID lang) -> decltype(&byLang.begin()->second);

  std::string name_;
  std::map<int, std::map<LANGID, DlgTemplate>> dialogs_;
  std::map<UINT, std::map<LANGID, std::string>> strings_;
};

inline ResourceModule* ModuleOf(HINSTANCE instance) { return static_cast<ResourceModule*>(instance); }

}  // namespace q9dlg

// The user's interface language: LC_ALL, LC_MESSAGES or LANG (de, es, fr,
// zh_TW/zh_HK, ja, ko, ru, zh), else English.
LANGID GetUserDefaultUILanguage();

// --- dialogs ------------------------------------------------------------------------------

// Runs a modal dialog: the procedure gets WM_INITDIALOG with the parameter;
// answers the value given to EndDialog, or -1 when the dialog cannot be made
// or shown (last error set).
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM param);
// A modeless dialog, hidden until shown (unless its template says visible);
// null when it cannot be made.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);

BOOL SetWindowTextA(HWND window, LPCSTR text);
int GetWindowTextA(HWND window, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND window);
BOOL EnableWindow(HWND window, BOOL enable);  // answers whether it was disabled before
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);  // answers whether it was visible before
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// The desktop: a window of its own that owns nothing and is never shown.
HWND GetDesktopWindow();
HWND GetWindow(HWND window, UINT relation);  // GW_OWNER only
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
inline LONG SetWindowLongA(HWND w, int i, LONG v) { return static_cast<LONG>(SetWindowLongPtrA(w, i, v)); }
inline LONG GetWindowLongA(HWND w, int i) { return static_cast<LONG>(GetWindowLongPtrA(w, i)); }
BOOL SetLayeredWindowAttributes(HWND window, COLORREF key, BYTE alpha, DWORD flags);
// The opacity a layered window was given (255 when not layered); not part of the classic set.
BYTE GetWindowAlpha(HWND window);

// Loads a string of the module in the user's language; 0 and an empty buffer when absent.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
// The same in UTF-16: at most size - 1 units and a terminator; the units copied.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
