/*
 * Draws a group box with a frame, a caption and an optional icon that can turn grey when disabled.
 * PaintTo does all the drawing in a fixed order: background, frame, a cleared band for the
 * caption, then text and icon. Where caption and icon go is decided by LayoutGroupCaption from the
 * measured text size and the alignment settings. The text size is cached between paints, with zero
 * meaning that it must be measured.
 */
#include "XGroupBox.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/settings.h>

#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ctl_groupbox_logic.h"

using namespace q9ctl;

CXGroupBox::CXGroupBox(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size) {
  Create(parent, id, text, pos, size);
}

bool CXGroupBox::Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)) return false;
  SetLabel(text);
  // The visual style's group-box text colour; without one the highlight colour.
  wxColour themed = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT);
  // With theming on, this is the toolkit's button text colour, or the highlight colour if that one
  // is invalid. With theming off it comes from the shared system colour table.
  m_crText = CGdiHelper::IsThemed() ? (themed.IsOk() ? FromWx(themed) : GetSysColor(COLOR_HIGHLIGHT))
                                    : GetSysColor(COLOR_BTNTEXT);
  m_crBackground = GetSysColor(COLOR_BTNFACE);
  wxFont f = GetFont().IsOk() ? GetFont() : parent && parent->GetFont().IsOk() ? parent->GetFont()
                                                                                 : GetStockFont(StockFont::DefaultGui);
  m_captionFont = f;
  BindBufferedPaint(*this, [this](wxDC& dc) { PaintTo(dc); });
  return true;
}

void CXGroupBox::OnSetFont(const wxFont* font) {
  if (!font || !font->IsOk()) return;
  m_captionFont = *font;
  // Zeroing the cached size makes the next paint measure the caption in the new font.
  m_textWidth = m_textHeight = 0;
  Refresh(true);
  Update();
}

// The grey copy is made the first time a disabled box needs it and is then reused. An enabled box,
// or one that isn't to be greyed, gets the original.
const wxBitmap& CXGroupBox::Icon() {
  if (IsEnabled() || !m_bGreyWhenDisabled || !m_icon.IsOk()) return m_icon;
  if (!m_greyIcon.IsOk()) {
    wxImage img = m_icon.ConvertToImage();
    if (!img.HasAlpha()) img.InitAlpha();
    for (int y = 0; y < img.GetHeight(); ++y)
      for (int x = 0; x < img.GetWidth(); ++x) {
        // Packs the pixel as alpha, red, green, blue from the top byte down: 255, 16, 32, 48
        // becomes 0xFF102030. The result is unpacked in the same order.
        std::uint32_t argb = (static_cast<std::uint32_t>(img.GetAlpha(x, y)) << 24) | (img.GetRed(x, y) << 16) |
                             (img.GetGreen(x, y) << 8) | img.GetBlue(x, y);
        std::uint32_t g = GreyPixel(argb);
        img.SetRGB(x, y, (g >> 16) & 0xFF, (g >> 8) & 0xFF, g & 0xFF);
        img.SetAlpha(x, y, static_cast<unsigned char>(g >> 24));
      }
    m_greyIcon = wxBitmap(img);
  }
  return m_greyIcon;
}

void CXGroupBox::PaintTo(wxDC& dc) {
  const wxSize sz = GetClientSize();
  const std::string text = GetLabel().ToStdString(wxConvUTF8);
  dc.SetFont(m_captionFont);
  // Measured only while the width is zero, so a changed caption needs the cached size reset to be
  // measured anew.
  if (m_textWidth == 0 && !text.empty()) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(GetLabel(), &w, &h);
    m_textWidth = w;
    m_textHeight = h;
  }
  if (m_textHeight == 0) m_textHeight = dc.GetCharHeight();
  // The frame, as the system's group box draws it, under the caption's middle.
  // Over the parent's picture the box is transparent: the picture shows inside it too.
  if (m_pBackground && m_pBackground->IsOk()) {
    DrawBackground(dc, *this, m_pBackground, wxRect(sz), m_crBackground);
  } else {
    dc.SetBackground(wxBrush(ToWx(m_crBackground)));
    dc.Clear();
  }
  // The taller of icon and text sets the caption height. With an icon of 16 and text of 13, c is
  // 17 and the top of the frame lies at y = 8, behind the caption's middle.
  const int c = std::max(m_nIconSize, m_textHeight) + 1;
  dc.SetPen(wxPen(ToWx(GetSysColor(COLOR_BTNSHADOW))));
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(0, c / 2, sz.x, sz.y - c / 2);
  GroupCaptionInput in;
  in.rect = {0, 0, sz.x, sz.y};
  in.textWidth = text.empty() ? 0 : m_textWidth;
  in.textHeight = m_textHeight;
  in.hasText = !text.empty();
  in.iconSize = m_nIconSize;
  in.hasIcon = m_icon.IsOk();
  in.hOffset = m_nHorzOffset;
  in.vOffset = m_nVertOffset;
  in.iconGap = m_nIconGap;
  in.captionStyle = m_nCaptionStyle;
  in.order = m_nOrder;
  in.alignment = m_nAlignment;
  GroupCaptionLayout l = LayoutGroupCaption(in);
  const wxRect band = ToWx(l.band);
  // Painting the background over the band cuts a gap in the frame, so its line doesn't run through
  // the caption. It must come after the frame and before the text and icon.
  DrawBackground(dc, *this, m_pBackground, band, m_crBackground);
  if (!text.empty()) {
    dc.SetTextForeground(ToWx(!IsEnabled() && m_bGreyWhenDisabled ? GetSysColor(COLOR_GRAYTEXT) : m_crText));
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    const wxRect box = ToWx(l.textBox);
    // Centres the text in its box: 20 high with text of 13 puts it 3 pixels down.
    dc.DrawText(GetLabel(), box.x, box.y + (box.height - m_textHeight) / 2);
  }
  if (m_icon.IsOk() && m_nIconSize > 0) {
    wxImage img = Icon().ConvertToImage();
    // Scaling is skipped if the icon already has the wanted size, which keeps its pixels exact.
    if (img.GetWidth() != m_nIconSize || img.GetHeight() != m_nIconSize) img.Rescale(m_nIconSize, m_nIconSize);
    dc.DrawBitmap(wxBitmap(img), l.iconBox.left, l.iconBox.top, true);
  }
}
