// What draws the dialogs. The dialog manager keeps every dialog's and
// control's state (texts, checks, list rows, visibility) itself; a backend
// shows it and turns the user's actions into the dialog's messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlg/dialog.h"

namespace q9dlg {

enum class Change { Text, Enabled, Visible, Alpha, Focus, Check, ListColumns, ListRows, ListSelection, Progress };

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes the dialog's user interface (not shown yet); its controls exist.
  // False (with the last error set) when it cannot be made.
  virtual bool Create(HWND dialog, const DlgTemplate& dialogTemplate, HWND owner) = 0;
  virtual void Destroy(HWND dialog) = 0;
  // Shows the dialog and returns once EndDialog was called; false (with the
  // last error set) when no modal loop can run.
  virtual bool RunModal(HWND dialog) = 0;
  virtual void EndModal(HWND dialog) = 0;
  // The state of a window changed.
  virtual void Update(HWND window, Change what) = 0;
  // Handles pending user-interface events of the calling thread.
  virtual void Pump() {}
  // A window of the thread that shows every dialog, when a running loop there
  // takes dialogs asked for on other threads (null: dialogs run on the
  // asking thread).
  virtual HWND GuiThreadWindow() { return nullptr; }
};

// The message a backend's GUI-thread window receives to run a dialog that
// another thread asked for; lParam is a DialogRequest, the answer the dialog's.
constexpr UINT WM_Q9_RUN_DIALOG = WM_APP + 0x3F1;
struct DialogRequest {
  HINSTANCE instance;
  LPCSTR templateName;
  HWND owner;
  DLGPROC proc;
  LPARAM param;
  DWORD error;  // the last error of a dialog that could not run
};
// Runs a request on the calling thread (the GUI thread's window procedure uses it).
LRESULT RunDialogRequest(DialogRequest* request);

// Installs the backend of the process (replacing any before it); null removes it.
void SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> GetBackend();

// --- acting like the user (tests and the scripted backend) ----------------------------

// A backend without display: when a modal dialog runs (after WM_INITDIALOG),
// the driver is called with the dialog and its template number and acts like
// the user. A modal dialog that the driver leaves open fails (-1, ERROR_CANCELLED).
using Driver = std::function<void(HWND dialog, int templateId)>;
void UseScriptedBackend(Driver driver);

// A click on a button: WM_COMMAND (id, BN_CLICKED) to the dialog; a check box
// or radio button changes its check first.
void ClickButton(HWND dialog, int id);
// The user types into an edit control (the text replaces its content, EN_CHANGE follows).
void TypeText(HWND dialog, int id, const std::string& text);
// The user selects a row of a list view (-1: none).
void SelectListRow(HWND list, int row);
// The texts of a list view, row by row, and its column titles.
std::vector<std::vector<std::string>> ListRows(HWND list);
std::vector<std::string> ListColumns(HWND list);
std::vector<int> ListColumnWidths(HWND list);  // pixels
// Whether EndDialog was called for the dialog (a driver that runs the
// thread's messages until then acts like a user who waits).
bool DialogEnded(HWND dialog);
// The template number the dialog was made from (0 for other windows).
int TemplateIdOf(HWND dialog);
// The style bits of a window (GWL_STYLE) and whether it is a dialog of this manager.
bool IsDialog(HWND window);
// The control kind of a child window.
bool ControlKindOf(HWND window, ControlKind* kind);
// The children of a dialog, in template order.
std::vector<HWND> Children(HWND dialog);

// --- for backends: reading the state, and the user's changes -------------------------------

int CheckStateOf(HWND button);
// The rows marked selected.
std::vector<int> SelectedRows(HWND list);
// The user changed an edit's text, a button's check or a list's selection in
// the user interface: the state follows without telling the backend again.
void TextChangedByUser(HWND control, const std::string& text);
void CheckChangedByUser(HWND button, int check);
void SelectionChangedByUser(HWND list, int row);

}  // namespace q9dlg
