/*
 * Keeps dialogs and controls as message windows whose state sits in shared records, found by
 * handle in one table. MakeDialog builds the records from a template, has the backend create the
 * user interface and then calls the procedure with WM_INITDIALOG; DialogBoxParamA runs the
 * backend's loop on top of that until EndDialog stores the answer. Messages arrive in DialogProc
 * or ControlProc, which read or change a record and report changes to the backend through Notify.
 * One mutex guards the table, the backend pointer and the focus and foreground handles; the fields
 * inside a record are accessed without it. A backend must be installed before a dialog is made.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "dlg/backend.h"
#include "win/codepage.h"
#include "dlg/dialog.h"

namespace q9dlg {
namespace {

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// texts[0] is the item's own text and texts[i] that of sub-item i. The vector can be shorter than
// the list's columns, so readers check its length and take a missing text as empty.
struct ListRow {
  std::vector<std::string> texts;
  LPARAM param = 0;
  UINT state = 0;
};

// One record type serves dialogs and controls; isDialog tells them apart, and fields that do not
// concern a window keep their defaults. Records are shared, so code holding one can still read it
// after Forget has taken the handle out of the table.
struct Win {
  HWND hwnd = nullptr;
  bool isDialog = false;
  HWND parent = nullptr;  // the dialog of a control
  ControlKind kind = ControlKind::Static;
  int id = -1;
  std::string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  LONG_PTR userData = 0;
  bool enabled = true;
  bool visible = false;
  bool iconic = false;
  BYTE alpha = 255;
  int check = BST_UNCHECKED;
  // dialogs
  DLGPROC proc = nullptr;
  HWND owner = nullptr;
  bool modal = false;
  // Set by EndDialog, possibly while WM_INITDIALOG is still being handled, which is why
  // DialogBoxParamA checks it before starting the loop.
  bool ended = false;
  // True once Backend::Create succeeded, so that WM_DESTROY asks the backend to destroy nothing it
  // did not make.
  bool uiMade = false;
  INT_PTR result = 0;
  int templateId = 0;
  std::vector<HWND> children;
  // list views
  std::vector<std::string> columns;
  std::vector<int> columnWidths;
  std::vector<ListRow> rows;
  DWORD listExStyle = 0;
  // progress bars
  int rangeLow = 0;
  int rangeHigh = 100;
  int pos = 0;
  int step = 10;
};

// Not recursive: code that holds it must not call Find, Forget, GetBackend or Notify, since each
// of them takes it again. Scopes below therefore end before the backend is called.
std::mutex g_lock;
// Built on first use, so it is ready even for a window made during static initialization. Callers
// hold g_lock.
std::unordered_map<HWND, std::shared_ptr<Win>>& Table() {
  static std::unordered_map<HWND, std::shared_ptr<Win>> t;
  return t;
}
std::shared_ptr<Backend> g_backend;
HWND g_foreground = nullptr;
HWND g_focus = nullptr;

// Answers null for an unknown or forgotten handle. The lock covers the lookup alone; the returned
// pointer keeps the record alive afterwards.
std::shared_ptr<Win> Find(HWND h) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Table().find(h);
  return it == Table().end() ? nullptr : it->second;
}

// The local copy of the pointer keeps the backend alive during Update, even if SetBackend replaces
// it meanwhile. Without a backend the state change simply goes unreported.
void Notify(HWND h, Change what) {
  if (auto b = GetBackend()) b->Update(h, what);
}

// Focus and foreground are cleared together with the record, so GetFocus and GetForegroundWindow
// do not answer a handle that is gone.
void Forget(HWND h) {
  std::lock_guard<std::mutex> g(g_lock);
  Table().erase(h);
  if (g_foreground == h) g_foreground = nullptr;
  if (g_focus == h) g_focus = nullptr;
}

// The size counts the terminator, the answer does not: "hello" into a size of 4 writes "hel" and
// answers 3. With a null buffer or size 0 nothing is written.
LRESULT CopyText(const std::string& text, WPARAM size, LPARAM buffer) {
  char* out = reinterpret_cast<char*>(buffer);
  if (!out || size == 0) return 0;
  std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<LRESULT>(n);
}

bool IsButtonLike(ControlKind k) { return k == ControlKind::CheckBox || k == ControlKind::RadioButton; }

// Reached from ControlProc after the messages common to all controls. Depending on the message,
// the row index comes from wParam or from the structure's iItem, so each case checks the one it
// uses.
LRESULT ListMessage(Win& w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      DWORD old = w.listExStyle;
      // A zero mask means all bits are replaced; otherwise bits outside the mask stay. With old
      // style 0x21, mask 0x20 and value 0 the result is 0x01.
      DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFFu;
      w.listExStyle = (w.listExStyle & ~mask) | (static_cast<DWORD>(lp) & mask);
      return old;
    }
    case LVM_INSERTCOLUMNA: {
      auto* c = reinterpret_cast<const LVCOLUMNA*>(lp);
      if (!c) return -1;
      // An index past the end appends: with 2 columns, index 9 becomes 2, and that real position
      // is the answer.
      std::size_t at = std::min<std::size_t>(wp, w.columns.size());
      w.columns.insert(w.columns.begin() + static_cast<long>(at), (c->mask & LVCF_TEXT) && c->pszText ? c->pszText : "");
      w.columnWidths.insert(w.columnWidths.begin() + static_cast<long>(at), (c->mask & LVCF_WIDTH) ? c->cx : 100);
      // Texts move right with their columns: inserting at 1 turns {"a", "b"} into {"a", "", "b"}.
      // Rows with no text at or after the position need no change, as a missing text reads as
      // empty.
      for (auto& r : w.rows)
        if (r.texts.size() > at) r.texts.insert(r.texts.begin() + static_cast<long>(at), std::string());
      Notify(w.hwnd, Change::ListColumns);
      return static_cast<LRESULT>(at);
    }
    case LVM_GETITEMCOUNT:
      return static_cast<LRESULT>(w.rows.size());
    case LVM_INSERTITEMA: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      if (!it || it->iItem < 0) return -1;
      std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(it->iItem), w.rows.size());
      ListRow row;
      // At least one entry even in a list without columns, because texts[0] is written next.
      row.texts.resize(std::max<std::size_t>(w.columns.size(), 1));
      if ((it->mask & LVIF_TEXT) && it->pszText) row.texts[0] = it->pszText;
      if (it->mask & LVIF_PARAM) row.param = it->lParam;
      // Bits outside stateMask are dropped, so a caller has to name in the mask the bits it wants
      // set.
      if (it->mask & LVIF_STATE) row.state = it->state & it->stateMask;
      w.rows.insert(w.rows.begin() + static_cast<long>(at), row);
      Notify(w.hwnd, Change::ListRows);
      return static_cast<LRESULT>(at);
    }
    case LVM_SETITEMTEXTA: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      if (!it || wp >= w.rows.size() || it->iSubItem < 0) return FALSE;
      auto& texts = w.rows[wp].texts;
      // Grows the row on demand: setting sub-item 3 on a row with one text gives four entries,
      // with 1 and 2 empty.
      if (texts.size() <= static_cast<std::size_t>(it->iSubItem)) texts.resize(static_cast<std::size_t>(it->iSubItem) + 1);
      texts[static_cast<std::size_t>(it->iSubItem)] = it->pszText ? it->pszText : "";
      Notify(w.hwnd, Change::ListRows);
      return TRUE;
    }
    case LVM_GETITEMTEXTA: {
      auto* it = reinterpret_cast<LVITEMA*>(lp);
      if (!it || wp >= w.rows.size()) return 0;
      auto& texts = w.rows[wp].texts;
      // A negative sub-item turns into a huge unsigned number, fails the comparison and so reads
      // as empty text.
      std::string t = static_cast<std::size_t>(it->iSubItem) < texts.size() ? texts[static_cast<std::size_t>(it->iSubItem)] : "";
      // A negative cchTextMax is treated as 0, which makes CopyText write nothing.
      return CopyText(t, static_cast<WPARAM>(std::max(it->cchTextMax, 0)), reinterpret_cast<LPARAM>(it->pszText));
    }
    case LVM_GETITEMA: {
      auto* it = reinterpret_cast<LVITEMA*>(lp);
      // Here the row comes from iItem, unlike LVM_GETITEMTEXTA, which takes it from wParam.
      if (!it || it->iItem < 0 || static_cast<std::size_t>(it->iItem) >= w.rows.size()) return FALSE;
      const ListRow& r = w.rows[static_cast<std::size_t>(it->iItem)];
      if (it->mask & LVIF_PARAM) it->lParam = r.param;
      if (it->mask & LVIF_STATE) it->state = r.state & it->stateMask;
      if ((it->mask & LVIF_TEXT) && it->pszText) {
        std::size_t sub = static_cast<std::size_t>(std::max(it->iSubItem, 0));
        CopyText(sub < r.texts.size() ? r.texts[sub] : "", static_cast<WPARAM>(std::max(it->cchTextMax, 0)),
                 reinterpret_cast<LPARAM>(it->pszText));
      }
      return TRUE;
    }
    case LVM_GETNEXTITEM: {
      // The search begins after the given row: -1 starts at row 0, and 2 starts at row 3.
      // LVNI_SELECTED has the same bit value as LVIS_SELECTED, so the flag can be tested against
      // the row state directly.
      int start = static_cast<int>(static_cast<std::intptr_t>(wp));
      for (std::size_t i = static_cast<std::size_t>(std::max(start + 1, 0)); i < w.rows.size(); ++i)
        if (lp == LVNI_ALL || (w.rows[i].state & static_cast<UINT>(lp))) return static_cast<LRESULT>(i);
      return -1;
    }
    case LVM_SETITEMSTATE: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      if (!it) return FALSE;
      int index = static_cast<int>(static_cast<std::intptr_t>(wp));
      bool single = (w.style & LVS_SINGLESEL) != 0;
      // Index -1 applies the change to all rows. Otherwise the other rows are visited just so
      // that, in a single-selection list, selecting row 2 takes the selection from row 0; their
      // remaining state bits stay.
      for (std::size_t i = 0; i < w.rows.size(); ++i) {
        if (index != -1 && static_cast<int>(i) != index) {
          if (single && (it->stateMask & LVIS_SELECTED) && (it->state & LVIS_SELECTED)) w.rows[i].state &= ~LVIS_SELECTED;
          continue;
        }
        w.rows[i].state = (w.rows[i].state & ~it->stateMask) | (it->state & it->stateMask);
      }
      Notify(w.hwnd, Change::ListSelection);
      return TRUE;
    }
    case LVM_DELETEALLITEMS:
      w.rows.clear();
      Notify(w.hwnd, Change::ListRows);
      return TRUE;
    default:
      return 0;
  }
}

// Cases that break out of the switch report the change and answer the position from before it; the
// others return their own answer directly.
LRESULT ProgressMessage(Win& w, UINT m, WPARAM wp, LPARAM lp) {
  // The inner max keeps the bounds ordered, as std::clamp requires: a range from 10 to 5 clamps
  // everything to 10. Values are taken as 64-bit so that sums beyond int can be clamped.
  auto clamp = [&w](long long v) {
    return static_cast<int>(std::clamp<long long>(v, w.rangeLow, std::max(w.rangeLow, w.rangeHigh)));
  };
  int old = w.pos;
  switch (m) {
    case PBM_SETRANGE32:
      w.rangeLow = static_cast<int>(static_cast<std::intptr_t>(wp));
      w.rangeHigh = static_cast<int>(lp);
      // A narrower range pulls the position in: 80 becomes 50 when the range turns into 0 to 50.
      w.pos = clamp(w.pos);
      Notify(w.hwnd, Change::Progress);
      return 0;
    case PBM_GETRANGE:
      return wp ? w.rangeLow : w.rangeHigh;
    case PBM_SETPOS:
      w.pos = clamp(static_cast<int>(static_cast<std::intptr_t>(wp)));
      break;
    case PBM_DELTAPOS:
      // The wParam is read back as a signed int, so a bar can move backwards: position 30 with a
      // delta of -50 gives -20, clamped to 0 in a range from 0.
      w.pos = clamp(static_cast<long long>(w.pos) + static_cast<int>(static_cast<std::intptr_t>(wp)));
      break;
    case PBM_SETSTEP: {
      int was = w.step;
      w.step = static_cast<int>(static_cast<std::intptr_t>(wp));
      return was;
    }
    case PBM_STEPIT: {
      // With range 0 to 100 and step 10, position 95 gives 105 and wraps to 5, while 90 gives
      // exactly 100 and stays there. The span test keeps the remainder from dividing by zero; a
      // negative step stops at the low end.
      long long next = static_cast<long long>(w.pos) + w.step;
      long long span = static_cast<long long>(w.rangeHigh) - w.rangeLow;
      // Past the high end the bar starts again from the low one.
      if (next > w.rangeHigh && span > 0) next = w.rangeLow + (next - w.rangeLow) % span;
      w.pos = clamp(next);
      break;
    }
    case PBM_GETPOS:
      return w.pos;
    default:
      return 0;
  }
  Notify(w.hwnd, Change::Progress);
  return old;
}

// Window procedure of the controls. A message for a handle without a record answers 0.
LRESULT ControlProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto w = Find(h);
  if (!w) return 0;
  switch (m) {
    case WM_SETTEXT:
      w->text = lp ? reinterpret_cast<const char*>(lp) : "";
      Notify(h, Change::Text);
      return TRUE;
    case WM_GETTEXT:
      return CopyText(w->text, wp, lp);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w->text.size());
    case BM_GETCHECK:
      return w->check;
    case BM_SETCHECK:
      w->check = static_cast<int>(wp);
      Notify(h, Change::Check);
      return 0;
    case WM_DESTROY:
      Forget(h);
      return 0;
    default:
      // Numbers from WM_USER upwards mean different things to different controls, so the kind has
      // to choose the handler.
      if (w->kind == ControlKind::ListView) return ListMessage(*w, m, wp, lp);
      if (w->kind == ControlKind::ProgressBar) return ProgressMessage(*w, m, wp, lp);
      return 0;
  }
}

// A dialog without a procedure answers FALSE, which callers take as "not handled".
INT_PTR CallProc(const std::shared_ptr<Win>& d, UINT m, WPARAM wp, LPARAM lp) {
  return d->proc ? d->proc(d->hwnd, m, wp, lp) : FALSE;
}

// Asks the dialog's procedure whether it may be shown (WM_WINDOWPOSCHANGING
// with SWP_SHOWWINDOW); false when the procedure took the flag away.
bool MayShow(const std::shared_ptr<Win>& d) {
  // The procedure edits this structure in place through the pointer. The NOSIZE, NOMOVE and
  // NOZORDER flags mark the zero position and size as meaningless.
  WINDOWPOS pos{d->hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW};
  CallProc(d, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  return (pos.flags & SWP_SHOWWINDOW) != 0;
}

// Window procedure of the dialogs. Text messages are answered from the record without reaching the
// dialog's own procedure; other messages are passed to it.
LRESULT DialogProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto d = Find(h);
  if (!d) return 0;
  switch (m) {
    case WM_SETTEXT:
      d->text = lp ? reinterpret_cast<const char*>(lp) : "";
      Notify(h, Change::Text);
      return TRUE;
    case WM_GETTEXT:
      return CopyText(d->text, wp, lp);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(d->text.size());
    case WM_CLOSE:
      // As the classic default: a close box not handled by the dialog is a Cancel.
      if (!CallProc(d, m, wp, lp)) SendMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return 0;
    case WM_DESTROY: {
      // The procedure runs first, while the controls still exist and can be read. The children,
      // the user interface and finally the dialog's record go after it; forgetting the record
      // earlier would make those lookups fail.
      CallProc(d, m, wp, lp);
      for (HWND c : d->children) DestroyWindow(c);
      if (d->uiMade)
        if (auto b = GetBackend()) b->Destroy(h);
      Forget(h);
      return 0;
    }
    default:
      return CallProc(d, m, wp, lp);
  }
}

// The record can enter the table only after the window exists, since the handle is its key. It
// starts with default values, which the caller then fills in.
std::shared_ptr<Win> NewWindow(WNDPROC proc) {
  auto w = std::make_shared<Win>();
  w->hwnd = CreateMessageWindow(proc, nullptr);
  if (!w->hwnd) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  Table()[w->hwnd] = w;
  return w;
}

// Accepts numeric names alone: MAKEINTRESOURCEA(101) is a pointer of value 101 whose upper bits
// are zero. A real string pointer is refused, and *id is then left untouched.
const DlgTemplate* FindTemplate(HINSTANCE instance, LPCSTR name, int* id) {
  ResourceModule* module = ModuleOf(instance);
  if (!module || !name || !IS_INTRESOURCE(name)) return nullptr;
  *id = static_cast<int>(reinterpret_cast<std::uintptr_t>(name));
  return module->FindDialog(*id, GetUserDefaultUILanguage());
}

// Makes the dialog and its controls, its user interface and sends WM_INITDIALOG.
HWND MakeDialog(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param, bool modal) {
  int id = 0;
  const DlgTemplate* t = FindTemplate(instance, name, &id);
  // Template, backend and owner are checked before any window is made, so these refusals have
  // nothing to clean up.
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::shared_ptr<Backend> backend = GetBackend();
  if (!backend) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (owner && !IsWindow(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto d = NewWindow(DialogProc);
  if (!d) return nullptr;
  d->isDialog = true;
  d->text = t->title;
  d->proc = proc;
  d->owner = owner;
  d->modal = modal;
  d->templateId = id;
  for (const DlgItemTemplate& item : t->items) {
    auto c = NewWindow(ControlProc);
    if (!c) continue;
    c->parent = d->hwnd;
    c->kind = item.kind;
    c->id = item.id;
    c->text = item.text;
    c->style = item.style;
    c->enabled = !(item.style & WS_DISABLED);
    // This is the control's own flag; IsWindowVisible also requires the dialog to be visible, so
    // the control does not count as shown yet.
    c->visible = true;
    d->children.push_back(c->hwnd);
  }
  // Called after all records are filled, so the backend can look up the children and their state
  // while it builds the interface.
  if (!backend->Create(d->hwnd, *t, owner)) {
    // Saved because DestroyWindow runs the dialog's WM_DESTROY handling, which may change the last
    // error. The procedure gets that message although it had no WM_INITDIALOG.
    DWORD error = GetLastError();
    DestroyWindow(d->hwnd);
    SetLastError(error ? error : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  d->uiMade = true;
  // Picks the first enabled control that is a tab stop, a button or an edit: for a label, an edit
  // and an OK button, the edit.
  HWND first = nullptr;
  for (HWND c : d->children) {
    auto w = Find(c);
    if (w && w->enabled && (w->style & WS_TABSTOP || w->kind == ControlKind::Button || w->kind == ControlKind::Edit)) {
      first = c;
      break;
    }
  }
  HWND dialog = d->hwnd;
  // A nonzero answer asks for the default focus; with zero the procedure's own choice stands. The
  // procedure may have destroyed the dialog meanwhile, hence the IsWindow checks here and in the
  // return.
  if (CallProc(d, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first && IsWindow(dialog)) SetFocus(first);
  return IsWindow(dialog) ? dialog : nullptr;
}

// --- the scripted backend -----------------------------------------------------------------

class ScriptedBackend : public Backend {
 public:
  explicit ScriptedBackend(Driver driver) : driver_(std::move(driver)) {}
  bool Create(HWND, const DlgTemplate&, HWND) override { return true; }
  void Destroy(HWND) override {}
  // The driver runs to its end here, and the record is looked up afterwards. A dialog the driver
  // destroyed has no record left and counts as cancelled, like one left open.
  bool RunModal(HWND dialog) override {
    if (driver_) driver_(dialog, TemplateIdOf(dialog));
    auto d = Find(dialog);
    if (d && d->ended) return true;
    SetLastError(ERROR_CANCELLED);
    return false;
  }
  // There is no loop to stop: RunModal sees the ended flag once the driver returns.
  void EndModal(HWND) override {}
  void Update(HWND, Change) override {}

 private:
  Driver driver_;
};

}  // namespace

// Dialogs already on the screen are not moved to the new backend; later calls to GetBackend answer
// the new one.
void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> g(g_lock);
  g_backend = std::move(backend);
}

std::shared_ptr<Backend> GetBackend() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_backend;
}

void UseScriptedBackend(Driver driver) { SetBackend(std::make_shared<ScriptedBackend>(std::move(driver))); }

// The check changes before WM_COMMAND is sent, so the procedure reads the new state. An id without
// a control still sends the command, with a null handle.
void ClickButton(HWND dialog, int id) {
  HWND c = GetDlgItem(dialog, id);
  if (auto w = Find(c); w && IsButtonLike(w->kind)) {
    // A check box toggles. A radio button becomes checked and stays so on a second click; other
    // radio buttons are left alone here.
    w->check = w->kind == ControlKind::RadioButton ? BST_CHECKED : (w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    Notify(c, Change::Check);
  }
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(c));
}

void TypeText(HWND dialog, int id, const std::string& text) {
  HWND c = GetDlgItem(dialog, id);
  auto w = Find(c);
  if (!w) return;
  // Stored before EN_CHANGE goes out, so a procedure that reads the text in response gets the new
  // one.
  w->text = text;
  Notify(c, Change::Text);
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), EN_CHANGE), reinterpret_cast<LPARAM>(c));
}

// SelectionChangedByUser updates the rows silently; since this change did not come from the
// interface, the backend is told separately.
void SelectListRow(HWND list, int row) {
  SelectionChangedByUser(list, row);
  Notify(list, Change::ListSelection);
}

std::vector<std::vector<std::string>> ListRows(HWND list) {
  std::vector<std::vector<std::string>> out;
  if (auto w = Find(list))
    for (const auto& r : w->rows) out.push_back(r.texts);
  return out;
}

std::vector<std::string> ListColumns(HWND list) {
  auto w = Find(list);
  return w ? w->columns : std::vector<std::string>{};
}

std::vector<int> ListColumnWidths(HWND list) {
  auto w = Find(list);
  return w ? w->columnWidths : std::vector<int>{};
}

bool DialogEnded(HWND dialog) {
  auto d = Find(dialog);
  return d && d->isDialog && d->ended;
}

int TemplateIdOf(HWND dialog) {
  auto d = Find(dialog);
  return d && d->isDialog ? d->templateId : 0;
}

bool IsDialog(HWND window) {
  auto d = Find(window);
  return d && d->isDialog;
}

// Answers false for a dialog or an unknown handle, and *kind is then left as it was.
bool ControlKindOf(HWND window, ControlKind* kind) {
  auto w = Find(window);
  if (!w || w->isDialog) return false;
  *kind = w->kind;
  return true;
}

std::vector<HWND> Children(HWND dialog) {
  auto d = Find(dialog);
  return d ? d->children : std::vector<HWND>{};
}

int CheckStateOf(HWND button) {
  auto w = Find(button);
  return w ? w->check : BST_UNCHECKED;
}

std::vector<int> SelectedRows(HWND list) {
  std::vector<int> out;
  if (auto w = Find(list))
    for (std::size_t i = 0; i < w->rows.size(); ++i)
      if (w->rows[i].state & LVIS_SELECTED) out.push_back(static_cast<int>(i));
  return out;
}

void TextChangedByUser(HWND control, const std::string& text) {
  if (auto w = Find(control)) w->text = text;
}

void CheckChangedByUser(HWND button, int check) {
  if (auto w = Find(button)) w->check = check;
}

void SelectionChangedByUser(HWND list, int row) {
  auto w = Find(list);
  if (!w) return;
  for (std::size_t i = 0; i < w->rows.size(); ++i) {
    // Row -1 matches no index, so it clears the selection. Selection and focus move together.
    bool on = static_cast<int>(i) == row;
    w->rows[i].state = on ? (w->rows[i].state | LVIS_SELECTED | LVIS_FOCUSED) : (w->rows[i].state & ~(LVIS_SELECTED | LVIS_FOCUSED));
  }
}

}  // namespace q9dlg

using namespace q9dlg;

namespace q9dlg {
LRESULT RunDialogRequest(DialogRequest* r) {
  INT_PTR result = DialogBoxParamA(r->instance, r->templateName, r->owner, r->proc, r->param);
  // Overwrites the value the waiting thread put there, which is how that thread learns that the
  // request was run.
  r->error = result == -1 ? GetLastError() : 0;
  return static_cast<LRESULT>(result);
}
}  // namespace q9dlg

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM param) {
  // Dialogs belong to the GUI thread: asked for on another one, the dialog runs
  // there while this thread waits (answering what is sent to its own windows).
  if (auto backend = GetBackend()) {
    HWND gui = backend->GuiThreadWindow();
    // On the GUI thread itself this is false and the dialog runs below, so a request handled there
    // is not sent on again.
    if (gui && GetWindowThreadProcessId(gui, nullptr) != GetCurrentThreadId()) {
      // The error stays ERROR_INVALID_THREAD_ID when the GUI thread never ran it.
      DialogRequest request{instance, templateName, owner, proc, param, ERROR_INVALID_THREAD_ID};
      // The request lives on this thread's stack; that works because SendMessage does not return
      // before the message is handled.
      auto result = static_cast<INT_PTR>(SendMessage(gui, WM_Q9_RUN_DIALOG, 0, reinterpret_cast<LPARAM>(&request)));
      if (request.error == ERROR_INVALID_THREAD_ID) result = -1;
      if (result == -1) SetLastError(request.error);
      return result;
    }
  }
  HWND h = MakeDialog(instance, templateName, owner, proc, param, true);
  if (!h) return -1;
  // Held across the loop, so the result can still be read if the dialog is destroyed while it
  // runs.
  auto d = Find(h);
  bool ran = true;
  // A procedure may call EndDialog during WM_INITDIALOG; the loop is then skipped and the stored
  // result returned.
  if (!d->ended) {
    d->visible = MayShow(d);
    if (d->visible) {
      std::lock_guard<std::mutex> g(g_lock);
      g_foreground = h;
    }
    ran = GetBackend() ? GetBackend()->RunModal(h) : false;
  }
  // Read before DestroyWindow, whose handlers may set another error, and put back below when the
  // loop could not run.
  DWORD error = GetLastError();
  INT_PTR result = ran ? d->result : -1;
  DestroyWindow(h);
  if (!ran) SetLastError(error);
  return result;
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM param) {
  return MakeDialog(instance, templateName, owner, proc, param, false);
}

// Ends a dialog without destroying it: DialogBoxParamA destroys a modal one, while a modeless one
// stays hidden until its user calls DestroyWindow.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  auto d = Find(dialog);
  if (!d || !d->isDialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Stored even if the dialog has already ended, so the last call decides: EndDialog with 1 and
  // then 2 leaves 2. The backend is told on the first call alone.
  d->result = result;
  if (d->ended) return TRUE;
  d->ended = true;
  if (d->modal) {
    if (auto b = GetBackend()) b->EndModal(dialog);
  } else {
    ShowWindow(dialog, SW_HIDE);
  }
  return TRUE;
}

// Searches in template order, so the first of several controls with the same id wins.
HWND GetDlgItem(HWND dialog, int id) {
  auto d = Find(dialog);
  if (!d || !d->isDialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (HWND c : d->children)
    if (auto w = Find(c); w && w->id == id) return c;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND control) {
  auto w = Find(control);
  return w && !w->isDialog ? w->id : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SetWindowTextA(c, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) {
    // Leaves an empty string instead of the buffer's old content when the control does not exist.
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(c, buffer, size));
}

// A missing control answers 0, which looks like a control's own 0; GetDlgItem's last error tells
// the cause. IsDlgButtonChecked thus reads a missing button as unchecked.
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SendMessage(c, message, wParam, lParam) : 0;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return FALSE;
  SendMessage(c, BM_SETCHECK, check, 0);
  return TRUE;
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
  if (!Find(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Sent as a message rather than written to the record here, so the window's own procedure makes
  // the change and notifies the backend.
  SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : ""));
  return TRUE;
}

int GetWindowTextA(HWND window, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // Emptied before the lookup, so an unknown window leaves a valid empty string.
  buffer[0] = '\0';
  if (!Find(window)) return 0;
  return static_cast<int>(SendMessage(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND window) {
  return Find(window) ? static_cast<int>(SendMessage(window, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  auto w = Find(window);
  if (!w) return FALSE;
  BOOL wasDisabled = !w->enabled;
  w->enabled = enable != FALSE;
  Notify(window, Change::Enabled);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
  auto w = Find(window);
  return w && w->enabled;
}

BOOL ShowWindow(HWND window, int command) {
  auto w = Find(window);
  if (!w) return FALSE;
  BOOL was = w->visible;
  // The procedure is asked only when a hidden dialog is about to appear. A refusal leaves the
  // record unchanged and the backend untold.
  if (w->isDialog && command != SW_HIDE && !w->visible && !MayShow(w)) return was;
  w->visible = command != SW_HIDE;
  // A minimized window still counts as visible. SW_HIDE leaves the iconic flag alone, while the
  // other commands clear it.
  if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) w->iconic = true;
  else if (command != SW_HIDE) w->iconic = false;
  if (w->isDialog && w->visible && !w->iconic) {
    std::lock_guard<std::mutex> g(g_lock);
    g_foreground = window;
  }
  Notify(window, Change::Visible);
  return was;
}

BOOL IsWindowVisible(HWND window) {
  auto w = Find(window);
  if (!w) return FALSE;
  // A control counts as visible only while its dialog is too, so hiding the dialog needs no change
  // to its children.
  if (w->parent) {
    auto d = Find(w->parent);
    return w->visible && d && d->visible;
  }
  return w->visible;
}

BOOL IsIconic(HWND window) {
  auto w = Find(window);
  return w && w->iconic;
}

// Null clears the focus without a notification. An unknown handle changes nothing and answers
// null, as does a call when nothing had the focus.
HWND SetFocus(HWND window) {
  if (window && !Find(window)) return nullptr;
  HWND old;
  {
    std::lock_guard<std::mutex> g(g_lock);
    old = g_focus;
    g_focus = window;
  }
  if (window) Notify(window, Change::Focus);
  return old;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_focus;
}

BOOL SetForegroundWindow(HWND window) {
  if (!Find(window)) return FALSE;
  std::lock_guard<std::mutex> g(g_lock);
  g_foreground = window;
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_foreground;
}

HWND GetDesktopWindow() {
  // Made once, on the first call. It is not marked as a dialog, so GetDlgItem and EndDialog refuse
  // it.
  static std::shared_ptr<Win> desktop = [] {
    auto w = NewWindow(ControlProc);
    if (w) w->visible = true;
    return w;
  }();
  return desktop ? desktop->hwnd : nullptr;
}

HWND GetWindow(HWND window, UINT relation) {
  auto w = Find(window);
  if (!w || relation != GW_OWNER) return nullptr;
  return w->isDialog ? w->owner : nullptr;
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  auto w = Find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      break;
    case GWL_EXSTYLE:
      old = static_cast<LONG_PTR>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      // Without the layered style GetWindowAlpha answers 255 whatever was stored, so the backend
      // must redraw the window as opaque.
      if (!(w->exStyle & WS_EX_LAYERED) && (old & WS_EX_LAYERED)) Notify(window, Change::Alpha);
      break;
    case GWL_STYLE:
      old = static_cast<LONG_PTR>(w->style);
      w->style = static_cast<DWORD>(value);
      break;
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
  // An old value of 0 looks like a failure, so the error is cleared for callers to tell the two
  // apart.
  SetLastError(0);
  return old;
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  auto w = Find(window);
  if (!w) return 0;
  switch (index) {
    case GWLP_USERDATA:
      return w->userData;
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWL_STYLE:
      return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0) | (w->enabled ? 0 : WS_DISABLED));
    default:
      return 0;
  }
}

BOOL SetLayeredWindowAttributes(HWND window, COLORREF, BYTE alpha, DWORD flags) {
  auto w = Find(window);
  // WS_EX_LAYERED has to be set through GWL_EXSTYLE first, otherwise the call is refused. The
  // colour key is ignored.
  if (!w || !(w->exStyle & WS_EX_LAYERED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & LWA_ALPHA) {
    w->alpha = alpha;
    Notify(window, Change::Alpha);
  }
  return TRUE;
}

BYTE GetWindowAlpha(HWND window) {
  auto w = Find(window);
  return w && (w->exStyle & WS_EX_LAYERED) ? w->alpha : 255;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  ResourceModule* module = ModuleOf(instance);
  const std::string* s = module ? module->FindString(id, GetUserDefaultUILanguage()) : nullptr;
  // Returns early for empty text because MultiByteToWideChar treats a source length of 0 as an
  // error.
  if (!s || s->empty()) return 0;
  // The first call measures and the second converts the whole text, which is then cut to fit: 5
  // units into a size of 4 copies 3 and a terminator.
  int units = MultiByteToWideChar(CP_UTF8, 0, s->data(), static_cast<int>(s->size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s->data(), static_cast<int>(s->size()), wide.data(), units);
  int n = std::min(units, size - 1);
  std::copy_n(wide.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  ResourceModule* module = ModuleOf(instance);
  const std::string* s = module ? module->FindString(id, GetUserDefaultUILanguage()) : nullptr;
  if (!s) return 0;
  // Copies the stored UTF-8 bytes without conversion, so size and answer count bytes, not
  // characters.
  return static_cast<int>(CopyText(*s, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}
