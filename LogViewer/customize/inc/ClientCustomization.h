// The client's look per user-interface language, as the setup profile brands
// it: the application name, the about text and link, the banner colours, a
// logo image, and the generic or branded icons of the tray and the shortcut.
// Items are read at "PROFILE\UI\CUSTOMIZE\LANGUAGE\<tag>\<item>" for the
// user's language, else its bare language, else "EN"; a missing or unusable
// item gives the caller's default.
#pragma once

#include <cstdint>

#include <vector>

#include "m_strings.h"

class CStandaloneProfile;

// Item kinds.
enum : int {
  CUSTOMIZE_APPNAME = 0,
  CUSTOMIZE_ABOUTTEXT = 1,
  CUSTOMIZE_ABOUTLINK = 2,
  CUSTOMIZE_BANNERCOLOR = 3,
  CUSTOMIZE_BANNERTEXTCOLOR = 4,
  CUSTOMIZE_ICON = 5,
};

class CClientCustomization {
 public:
  // The user's language from the locale (LC_ALL, LC_MESSAGES, LANG), "EN" without one.
  CClientCustomization();
  // Removes the logo files it made that their callers left behind.
  virtual ~CClientCustomization();
  CClientCustomization(const CClientCustomization&) = delete;
  CClientCustomization& operator=(const CClientCustomization&) = delete;

  virtual void SetProfile(CStandaloneProfile* profile) { m_pProfile = profile; }
  // A colour with red in the lowest byte, then green, then blue.
  virtual std::uint32_t GetColor(int kind, std::uint32_t defaultColor);
  virtual CString GetText(int kind, const char* defaultText);
  // The path of a new temporary file holding the decoded logo (the caller
  // deletes it; one still there when this object ends goes then), or the default.
  virtual CString GetIcon(int kind, const char* defaultPath);
  virtual CString GetIconType(int kind, const char* defaultType);
  virtual bool UseGenericTrayIcon(bool defaultFlag);
  virtual bool UseGenericShortcutIcon(bool defaultFlag);

  // "#RRGGBB" with blanks around it; false (colour untouched) otherwise.
  static bool ParseColor(const char* text, std::uint32_t* color);
  // The locale's language as the profile names it: "de_CH.UTF-8" gives "DE-CH"; empty when there is none.
  static CString LanguageTagOf(const char* locale);
  static bool Base64ToFile(const char* text, CString* path);

  const CString& UserLanguage() const { return m_strUserLanguage; }

 private:
  bool ReadItem(const char* item, CString* value);
  bool ReadItemAttribute(const char* item, const char* attribute, CString* value);
  CString ItemPath(const char* item);
  void ResolveProfileLanguage();
  bool Flag(const char* item, bool defaultFlag);

  CStandaloneProfile* m_pProfile = nullptr;
  std::vector<CString> m_logoFiles;  // the logo files made, for the clean-up at the end
  CString m_strUserLanguage;
  CString m_strProfileLanguage;
};
