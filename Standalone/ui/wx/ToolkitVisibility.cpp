/*
 * Corrects wx's shown mark of a top-level window after a GTK map event; a null or not yet created
 * window is ignored.
 */
#include "ToolkitVisibility.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace q9ui {

void FollowToolkitVisibility(wxWindow* topLevel) {
  GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
  if (!widget) return;
  // Connected after wx's own handler, so it runs after it.
  g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* window = static_cast<wxWindow*>(data);
                     // The base class's Show changes only the mark; no toolkit call follows.
                     if (!gtk_widget_get_visible(w) && window->IsShown()) window->wxWindowBase::Show(false);
                     return FALSE;
                   }),
                   topLevel);
}

}  // namespace q9ui
