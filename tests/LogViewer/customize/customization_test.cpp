// The client's customization read from a setup profile of the test's own:
// the language fallbacks, colours, texts, the logo file and the icon flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ClientCustomization.h"
#include "StandaloneProfile.h"
#include "capture_log.h"
#include "temp_dir.h"

namespace {

// Checks how CClientCustomization picks a value for the user's language and when it gives the
// caller's default instead. The fixture points temporary files at its own folder and sets a Swiss
// German locale, so lookups try DE-CH, then DE, then EN. Tests that need a profile build it with
// Load and hand its address to the object under test. That object is local to the test body, so it
// is gone before the fixture's profile and folder are.
class Customization : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("LC_ALL", "de_CH.UTF-8", 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    unsetenv("LC_ALL");
  }
  void Load(const std::string& languages) {
    std::string xml = "<PROFILE><UI><CUSTOMIZE>" + languages + "</CUSTOMIZE></UI></PROFILE>";
    ASSERT_TRUE(profile_.m_setupDoc.LoadBuffer(xml.data(), xml.size()));
  }
  CaptureLog log_;
  q9test::TempDir dir_;
  CStandaloneProfile profile_;
};

TEST_F(Customization, LanguageTags) {
  EXPECT_STREQ(CClientCustomization::LanguageTagOf("de_CH.UTF-8").GetString(), "DE-CH");
  EXPECT_STREQ(CClientCustomization::LanguageTagOf("fr").GetString(), "FR");
  EXPECT_STREQ(CClientCustomization::LanguageTagOf("sr_RS@latin").GetString(), "SR-RS");
  EXPECT_TRUE(CClientCustomization::LanguageTagOf("C").IsEmpty());
  EXPECT_TRUE(CClientCustomization::LanguageTagOf(nullptr).IsEmpty());
  // Replaces the fixture's locale before the object is made. "C" yields no tag, so the language
  // becomes EN and the fallback is logged.
  setenv("LC_ALL", "C", 1);
  CClientCustomization c;
  EXPECT_STREQ(c.UserLanguage().GetString(), "EN");
  EXPECT_TRUE(log_.Contains("Defaulting UI language to, EN"));
}

TEST_F(Customization, ColoursParse) {
  struct Row {
    const char* text;
    bool ok;
    // The expected number has red in its lowest byte: "#FF8000" has red FF, green 80 and blue 00,
    // which gives 0x0080FF. Surrounding blanks are accepted, a missing "#" or a wrong length is
    // not, and "#GG0000" passes as 0 because the digits are not checked.
    std::uint32_t color;
  } rows[] = {
      {"#FF8000", true, 0x0080FF},  {"  #0a0B0c ", true, 0x0C0B0A}, {"FF8000", false, 0},
      {"#FF800", false, 0},         {"#FF80000", false, 0},         {"#GG0000", true, 0},
  };
  for (const Row& r : rows) {
    // A starting value that no row expects shows that a refused text leaves the output untouched.
    std::uint32_t c = 0x123456;
    EXPECT_EQ(CClientCustomization::ParseColor(r.text, &c), r.ok) << r.text;
    EXPECT_EQ(c, r.ok ? r.color : 0x123456u) << r.text;
  }
}

TEST_F(Customization, ItemsByLanguageWithFallbacks) {
  CClientCustomization c;
  // Without a profile every default.
  EXPECT_EQ(c.GetColor(CUSTOMIZE_BANNERCOLOR, 7), 7u);
  EXPECT_STREQ(c.GetText(CUSTOMIZE_APPNAME, "Vardle").GetString(), "Vardle");
  Load("<LANGUAGE><EN><APPNAME>English name</APPNAME></EN>"
       "<DE><APPNAME>Deutscher Name</APPNAME><ABOUTTEXT></ABOUTTEXT><BANNERCOLOR>#102030</BANNERCOLOR>"
       "<BANNERTEXTCOLOR>bad</BANNERTEXTCOLOR><TRAYICON>Generic</TRAYICON><SHORTCUTICON>Q9</SHORTCUTICON>"
       "<ICON TYPE=\"png\">aGVsbG8=</ICON></DE></LANGUAGE>");
  c.SetProfile(&profile_);
  // DE-CH is not there: the bare language is.
  EXPECT_STREQ(c.GetText(CUSTOMIZE_APPNAME, "Vardle").GetString(), "Deutscher Name");
  // An empty element counts as a value and hides the default, whereas the missing ABOUTLINK below
  // falls back to it.
  EXPECT_STREQ(c.GetText(CUSTOMIZE_ABOUTTEXT, "default").GetString(), "");  // present, empty
  EXPECT_STREQ(c.GetText(CUSTOMIZE_ABOUTLINK, "link").GetString(), "link");
  EXPECT_STREQ(c.GetText(CUSTOMIZE_BANNERCOLOR, "x").GetString(), "x");  // not a text item
  EXPECT_EQ(c.GetColor(CUSTOMIZE_BANNERCOLOR, 7), 0x302010u);
  // The item is present but "bad" does not parse as a colour, so the default is returned.
  EXPECT_EQ(c.GetColor(CUSTOMIZE_BANNERTEXTCOLOR, 7), 7u);
  EXPECT_EQ(c.GetColor(CUSTOMIZE_APPNAME, 7), 7u);
  // Each default is the opposite of the expected answer, so the result can only have come from the
  // profile's "Generic" and "Q9".
  EXPECT_TRUE(c.UseGenericTrayIcon(false));
  EXPECT_FALSE(c.UseGenericShortcutIcon(true));
  EXPECT_STREQ(c.GetIconType(CUSTOMIZE_ICON, "ico").GetString(), "png");
  // GetIcon decodes the element's Base64 text into a new file and returns its path. The file lands
  // in the fixture's folder because SetUp set TMPDIR.
  CString logo = c.GetIcon(CUSTOMIZE_ICON, "");
  ASSERT_FALSE(logo.IsEmpty());
  std::ifstream in(logo.GetString());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "hello");
  EXPECT_EQ(std::filesystem::path(logo.GetString()).parent_path(), std::filesystem::path(dir_.path()));
  std::filesystem::remove(logo.GetString());
  // Reading created no element.
  const std::string saved = dir_.path() + "/saved.q9c";
  // The document is saved after all the lookups so that an element added by a failed search, for
  // DE-CH or ABOUTLINK, would show up in the text.
  ASSERT_TRUE(profile_.m_setupDoc.Save(saved.c_str()));
  std::ifstream back(saved);
  std::stringstream doc;
  doc << back.rdbuf();
  EXPECT_EQ(doc.str().find("DE-CH"), std::string::npos);
  EXPECT_EQ(doc.str().find("ABOUTLINK"), std::string::npos);
}

TEST_F(Customization, EnglishWhenNeitherTagIsThere) {
  Load("<LANGUAGE><EN><APPNAME>English name</APPNAME><ICON></ICON><TRAYICON>other</TRAYICON></EN></LANGUAGE>");
  CClientCustomization c;
  c.SetProfile(&profile_);
  EXPECT_STREQ(c.GetText(CUSTOMIZE_APPNAME, "Vardle").GetString(), "English name");
  // Unlike an empty text item, an empty icon element gives the default.
  EXPECT_STREQ(c.GetIcon(CUSTOMIZE_ICON, "none").GetString(), "none");
  // "other" is neither of the known words, so the caller's default decides, whichever it is.
  EXPECT_TRUE(c.UseGenericTrayIcon(true));
  EXPECT_FALSE(c.UseGenericTrayIcon(false));
}

TEST_F(Customization, LogoFilesLeftBehindGoWithTheObject) {
  Load("<LANGUAGE><DE><ICON TYPE=\"png\">aGVsbG8=</ICON></DE></LANGUAGE>");
  CString kept, deleted;
  {
    CClientCustomization c;
    c.SetProfile(&profile_);
    kept = c.GetIcon(CUSTOMIZE_ICON, "");
    // A second request writes a second file instead of sharing the first, so deleting one leaves
    // the other in place.
    deleted = c.GetIcon(CUSTOMIZE_ICON, "");
    ASSERT_FALSE(kept.IsEmpty());
    ASSERT_NE(kept, deleted);
    ASSERT_TRUE(std::filesystem::exists(kept.GetString()));
    // One caller deletes its file as it should; the other forgets.
    ASSERT_TRUE(std::filesystem::remove(deleted.GetString()));
  }
  // The inner scope has ended, so the object's destructor has removed the file that was kept, and
  // the one already deleted did it no harm.
  EXPECT_FALSE(std::filesystem::exists(kept.GetString()));
  EXPECT_FALSE(std::filesystem::exists(deleted.GetString()));
}

}  // namespace
