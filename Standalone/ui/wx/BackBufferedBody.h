// The painted body of a window drawn from a back buffer.
#pragma once

#include <wx/bitmap.h>
#include <wx/window.h>

#include <functional>

namespace q9ui {

// A child of `parent` of `size` that paints `back`, drawing it again first
// with `draw` while `dirty` says so (a failed draw is logged under `where`).
// `dirty` and `back` must outlive the body.
wxWindow* MakeBackBufferedBody(wxWindow* parent, const wxSize& size, bool* dirty, const wxBitmap* back,
                               std::function<bool()> draw, const char* where);

}  // namespace q9ui
