/*
 * Stores dialog templates and strings under an id and a language, and finds the closest language
 * when one is looked up. A lookup goes by id first and then through Pick; it gives null for an id
 * that was not added. GetUserDefaultUILanguage derives a language id from the start of the message
 * locale.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dlg/dialog.h"
#include "win/userenv.h"

namespace q9dlg {

// Tries the exact language, then one with the same low ten bits, then US English, then the first
// entry. With only 0x0407 stored, 0x0C07 matches because both give 0x07. Chinese (0x04) skips the
// second step, as its simplified and traditional scripts differ.
template <class Map>
auto ResourceModule::Pick(const Map& byLang, LANGID lang) -> decltype(&byLang.begin()->second) {
  auto it = byLang.find(lang);
  if (it != byLang.end()) return &it->second;
  for (const auto& [l, value] : byLang)  // another language of the same primary language
    if ((l & 0x3FF) == (lang & 0x3FF) && (lang & 0x3FF) != 0x04) return &value;
  it = byLang.find(LANG_ENGLISH_US);
  if (it != byLang.end()) return &it->second;
  return byLang.empty() ? nullptr : &byLang.begin()->second;
}

void ResourceModule::AddDialog(LANGID lang, int id, DlgTemplate dialog) { dialogs_[id][lang] = std::move(dialog); }

void ResourceModule::AddString(LANGID lang, UINT id, std::string text) { strings_[id][lang] = std::move(text); }

const DlgTemplate* ResourceModule::FindDialog(int id, LANGID lang) const {
  auto it = dialogs_.find(id);
  return it == dialogs_.end() ? nullptr : Pick(it->second, lang);
}

const std::string* ResourceModule::FindString(UINT id, LANGID lang) const {
  auto it = strings_.find(id);
  return it == strings_.end() ? nullptr : Pick(it->second, lang);
}

}  // namespace q9dlg

LANGID GetUserDefaultUILanguage() {
  const char* locale = win::MessageLocale();
  if (!locale) return LANG_ENGLISH_US;
  std::string l(locale);
  auto starts = [&](const char* p) { return l.compare(0, std::strlen(p), p) == 0; };
  if (starts("de")) return LANG_GERMAN_DE;
  if (starts("es")) return LANG_SPANISH_ES;
  if (starts("fr")) return LANG_FRENCH_FR;
  if (starts("ja")) return LANG_JAPANESE_JP;
  if (starts("ko")) return LANG_KOREAN_KR;
  if (starts("ru")) return LANG_RUSSIAN_RU;
  // Must come before the plain zh test, which would match zh_TW as well.
  if (starts("zh_TW") || starts("zh_HK") || starts("zh_MO") || l.find("Hant") != std::string::npos)
    return LANG_CHINESE_TRADITIONAL;
  if (starts("zh")) return LANG_CHINESE_SIMPLIFIED;
  return LANG_ENGLISH_US;
}
