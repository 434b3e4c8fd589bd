// The autocomplete list's window: a pop-up of our own under its owner control
// that draws the matches of a CACList itself (the selected row highlighted),
// with a vertical scroll bar child, a thin dark frame and a size grip in the
// bottom-right square, the only place it can be resized from. Once the user
// has pulled the grip, the list keeps that size. It hides when the owner's
// dialog moves or changes size, on a click elsewhere in the program, a right
// click, and when the program loses activation. User-interface thread only.
#pragma once

#include <wx/eventfilter.h>
#include <wx/popupwin.h>
#include <wx/timer.h>

#include <functional>

#include "ACEdit.h"

class wxScrollBar;
class wxScrollEvent;

class CACListWnd : public wxPopupWindow {
 public:
  // The list's window identifier.
  static constexpr int kId = 1000;

  CACListWnd(wxWindow* parent, CACList& list);
  ~CACListWnd() override;

  // The control the list serves; onEntry runs when a row was clicked (the
  // selected entry is the one to take).
  void Init(wxWindow* owner, std::function<void()> onEntry);
  // Computes the matches; shows and places the list under the owner, or hides it.
  bool FindString(int start, const CString& typed);
  // Scrolls so that the row shows, row by row when animated; true when it scrolled.
  bool EnsureVisible(int index, bool animated);
  // Brings the drawn rows to the list's top row (after the selection moved it).
  void FollowTop(bool animated);

  bool Show(bool show = true) override;
  // The owner keeps the keyboard focus while the list shows.
  bool AcceptsFocus() const override { return false; }

  // The rows, as drawn.
  unsigned GetCount() const { return static_cast<unsigned>(m_list.Matches().size()); }
  wxString GetString(unsigned index) const;
  int RowHeight() const { return m_rowHeight; }
  // The first row drawn (behind the list's top row while an animation runs).
  int ShownTop() const { return m_shownTop; }
  bool Animating() const { return m_steps.IsRunning(); }
  // In window coordinates: the area inside the frame, and the grip's square.
  wxRect ClientArea() const;
  wxRect GripSquare() const;
  bool InGrip(const wxPoint& at) const { return GripSquare().Contains(at); }
  // The size the user gave with the grip (empty until then), in screen coordinates.
  const wxRect& SavedSize() const { return m_savedSize; }
  wxSize MinSize() const;
  wxScrollBar* ScrollBar() const { return m_scrollBar; }

 private:
  // Clicks elsewhere in the program and its loss of activation.
  class OutsideFilter : public wxEventFilter {
   public:
    explicit OutsideFilter(CACListWnd& list) : m_list(list) {}
    int FilterEvent(wxEvent& event) override;

   private:
    CACListWnd& m_list;
  };

  void Place();
  void PositionScrollBar();
  void UpdateScrollInfo();
  void OnResized();
  int RowAt(const wxPoint& at) const;
  wxRect OwnerFrame() const;
  bool Inside(wxWindow* window, const wxWindow* of) const;

  void OnPaint(wxPaintEvent& e);
  void OnMotion(wxMouseEvent& e);
  void OnLeftDown(wxMouseEvent& e);
  void OnLeftUp(wxMouseEvent& e);
  void OnScroll(wxScrollEvent& e);
  void EndDrag();

  CACList& m_list;
  wxWindow* m_owner = nullptr;
  std::function<void()> m_onEntry;
  wxScrollBar* m_scrollBar = nullptr;
  int m_rowHeight = 16;
  int m_shownTop = 0;
  wxRect m_savedSize;
  wxRect m_ownerFrame;
  // Timer 10 watches the owner's dialog; the others step an animation and end
  // the pause after a click.
  wxTimer m_watch{this, 10};
  wxTimer m_steps{this, 11};
  wxTimer m_hideAfterClick{this, 12};
  bool m_dragging = false;
  wxPoint m_dragFrom;
  wxSize m_dragSize;
  bool m_gripCursor = false;
  OutsideFilter m_filter{*this};
};
