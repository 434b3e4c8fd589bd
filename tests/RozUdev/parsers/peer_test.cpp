// The reply parsers beside independent readers on many generated replies:
// the XML reply parser beside Python's expat-based xml.etree, the HTML page
// parser beside html5lib. Each reply is fed in pieces, as a download hands it
// over, and every answer is written down for the peer to check.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "HtmlParser.h"
#include "PropertyBag.h"
#include "XMLParser.h"
#include "probe_run.h"
#include "temp_dir.h"
#include "win/codepage.h"

namespace {

// Two digits for each byte keep tabs, line ends and quotes in a reply from breaking the
// tab-separated file. The loop variable is unsigned because a negative char would index outside
// the digits: the bytes of é become "c3a9".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
// A null string gives "-" and an empty one gives an empty field, so the peer can tell no answer
// from an empty answer.
std::string Field(BSTR b) { return b ? Hex(WideToUtf8(b)) : "-"; }

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be above zero, so One needs a list that is not empty.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool Maybe(int percent) { return Pick(100) < percent; }
  template <class T>
  const T& One(const std::vector<T>& v) { return v[Pick(static_cast<int>(v.size()))]; }
  // Text with the characters replies get wrong most easily.
  std::string Text() {
    // Characters of two, three and four bytes are listed as whole pieces, so the text stays valid
    // UTF-8 wherever pieces are joined.
    static const std::vector<std::string> bits{"a", "Z", "0", " ", "&", "=", "%", "+", "?", "/", "\xc3\xa9",
                                               "\xe2\x82\xac", "\xf0\x9f\x94\x91", "'", "\"", "<", ">", "x y"};
    std::string t;
    // Counts down to and including 0, so a text has one to six pieces and is never empty.
    for (int i = Pick(6); i >= 0; --i) t += One(bits);
    return t;
  }

 private:
  std::mt19937 rng_;
};

// Varies the spelling where XML allows a choice: an ampersand by name or by number, and a closing
// bracket escaped or plain. Apostrophes are left alone.
std::string XmlEscape(const std::string& s, Gen& g) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += g.Maybe(20) ? "&#38;" : "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += g.Maybe(50) ? "&gt;" : ">";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

std::string Leaf(const std::string& name, Gen& g) {
  if (g.Maybe(8)) return "<" + name + "/>";
  // One text in ten gets white space around it, to see whether both readers trim or keep it alike.
  std::string text = g.Maybe(10) ? " " + g.Text() + "\n" : g.Text();
  // CDATA takes the text unescaped. It cannot end early, since no piece in Text has a square
  // bracket.
  if (g.Maybe(10)) return "<" + name + "><![CDATA[" + text + "]]></" + name + ">";
  return "<" + name + ">" + XmlEscape(text, g) + "</" + name + ">";
}

std::string XmlReply(Gen& g) {
  // White space ahead of an XML declaration is not allowed by strict XML, so this also tests how
  // such a start is handled.
  std::string doc = g.Maybe(30) ? "\r\n\n  " : "";
  if (g.Maybe(70)) doc += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // 2 and 3 both fall to the default, so half of the replies are forms, the richest kind.
  switch (g.Pick(4)) {
    case 0:
      doc += "<data>" + (g.Maybe(85) ? Leaf("token", g) : "") + Leaf("version", g) + "</data>";
      break;
    case 1: {
      static const std::vector<std::string> names{"Name", "name", "NAME"}, params{"Params", "params", "PARAMS"};
      static const std::vector<std::string> favs{"VPN", "vpn", "Mail", "Desk top", "\xc3\xa9t\xc3\xa9"};
      doc += g.Maybe(50) ? "<favorites>" : std::string("<favorites LIMITED=\"") + (g.Maybe(70) ? "NO" : "no") + "\">";
      for (int i = g.Pick(5); i > 0; --i) {
        const std::string& tag = g.One(names);
        std::string n = "<" + tag + ">" + XmlEscape(g.One(favs), g) + "</" + tag + ">";
        std::string p = Leaf(g.One(params), g);
        std::string other = g.Maybe(20) ? "<Other>x</Other>" : "";
        // Name and parameters come in either order, at times with an unknown element between them,
        // so a reader cannot rely on position.
        doc += "<favorite>" + (g.Maybe(50) ? n + other + p : p + other + n) + "</favorite>";
      }
      doc += "</favorites>";
      break;
    }
    default: {
      doc += "<data>" + std::string(g.Maybe(90) ? "<type>logon_form</type>" : "<type>logon_denied_form</type>");
      doc += "<forms>";
      for (int f = g.Pick(3) + 1; f > 0; --f) {
        // The logon id is listed twice to come up more often. With up to three forms, a reply may
        // hold several of them or none.
        static const std::vector<std::string> ids{" id=\"logon\"", " id=\"other\"", "", " id=\"\"", " id=\"logon\""};
        doc += "<form" + g.One(ids) + ">" + (g.Maybe(80) ? Leaf("action", g) : "") + "<parameters>";
        for (int p = g.Pick(6); p > 0; --p) {
          static const std::vector<std::string> pnames{"username", "password", "vhost", "a&b", "Username", ""};
          static const std::vector<std::string> types{"hidden", "hidden", "text", "password", ""};
          std::string name = g.One(pnames);
          doc += "<parameter>" + (name.empty() ? "" : "<name>" + XmlEscape(name, g) + "</name>") +
                 (g.Maybe(85) ? Leaf("value", g) : "") + "<type>" + g.One(types) + "</type></parameter>";
        }
        doc += "</parameters></form>";
      }
      doc += "</forms></data>";
    }
  }
  // Leaves between 0 and size - 1 bytes, so the cut may fall inside a tag or in the middle of a
  // character.
  if (g.Maybe(3)) doc.resize(static_cast<size_t>(g.Pick(static_cast<int>(doc.size()))));  // cut short
  return doc;
}

TEST(ReplyPeers, XmlReplyParserReadsAsPythonsExpat) {
  q9test::TempDir dir;
  std::ofstream out(dir / "replies.txt");
  Gen g(20261217);
  const int kReplies = 2000;
  for (int i = 0; i < kReplies; ++i) {
    std::string doc = XmlReply(g);
    UXMLParser* p = nullptr;
    ASSERT_EQ(CreateXMLParser(&p), S_OK);
    CComPtr<IUnknown> keep(p->GetUnknown());
    // There is no owner and no download here; the test plays the engine's part by calling Feed and
    // FeedEnd itself.
    p->Init(nullptr, nullptr);
    // One piece size of 1 to 40 bytes for the whole reply, so that tags, entities and multi-byte
    // characters get split. 100 bytes at a step of 40 go in as 40, 40 and 20.
    size_t step = 1 + static_cast<size_t>(g.Pick(40));
    for (size_t at = 0; at < doc.size(); at += step)
      p->Feed(doc.data() + at, static_cast<DWORD>(std::min(step, doc.size() - at)));
    p->FeedEnd(S_OK);
    CComBSTR token, action, user, password, post;
    p->GetToken(&token);
    LONG limited = 0;
    CComPtr<UPropertyArray> list;
    // Both fields stay "-" if the parser gives no list. A list without entries still writes its
    // limited value and leaves the favourites field empty.
    std::string limitedField = "-", favField = "-";
    if (p->GetFavoritesList(&limited, &list) == S_OK) {
      limitedField = Hex(std::to_string(limited));
      std::string favs;
      LONG n = 0;
      list->get_Length(&n);
      for (LONG k = 0; k < n; ++k) {
        CComBSTR name;
        CComVariant value;
        list->get_Name(k, &name);
        list->get_Value(k, &value);
        // Control characters separate the entries and split name from parameters, because the
        // generator never puts them in a text.
        favs += (k ? "\x1e" : "") + WideToUtf8(name) + "\x1f" + WideToUtf8(value.bstrVal);
      }
      favField = Hex(favs);
    }
    p->GetClusterURL(&action);
    p->GetUserCredentials(&user, &password);
    p->GetPostData(&post);
    out << Hex(doc) << '\t' << Field(token) << '\t' << limitedField << '\t' << favField << '\t' << Field(action)
        << '\t' << Field(user) << '\t' << Field(password) << '\t' << Field(post) << '\n';
  }
  // Closing flushes the file; the peer would otherwise read it without its last lines.
  out.close();
  std::string report;
  ASSERT_EQ(q9test::RunCommand("/usr/bin/python3 " Q9_XML_REPLY_PEER " " + q9test::ShellQuote(dir / "replies.txt"), &report), 0);
  // The count is compared too, so a peer that stopped early or skipped replies does not pass.
  EXPECT_EQ(report, "checked " + std::to_string(kReplies) + "\n");
}

std::string HtmlPage(Gen& g) {
  // Some pieces hold a form or a refresh link inside a comment or a script, where it is only text,
  // and others put the field names on elements that are not inputs.
  static const std::vector<std::string> noise{
      "<p>", "</p>", "<div class=x>", "</div>", "<!-- <form action=\"/comment\"> -->", "<br>", "<table><tr><td>",
      "</td></tr></table>", "<script>var s = '<form action=\"/script\"><a name=refresh_url href=/s>';</script>",
      "<b><i>", "</b></i>", "&amp;", "<title>t</title>", "<select name=username><option>o</select>",
      "<textarea name=password>t</textarea>", "<noscript>n</noscript>", "</form>", "<span>"};
  static const std::vector<std::string> hrefs{"/vdesk/index.php3?x=1", "https://gw:8443/vdesk/a?b=c#f", "vdesk/x",
                                              "/", "/blank/q", "?only=1", "//other/p/q", "", "/a%20b?c=%26"};
  static const std::vector<std::string> fieldNames{"username", "password", "USERNAME", "vhost", "user"};
  std::string page = g.Maybe(50) ? "<!DOCTYPE html>" : "";
  page += g.Maybe(70) ? "<html><head></head><body>" : "";
  for (int i = g.Pick(12); i > 0; --i) {
    switch (g.Pick(5)) {
      case 0: page += g.One(noise); break;
      case 1: {
        // XmlEscape leaves apostrophes as they are, so in single quotes a text may end its value
        // early, and both readers have to recover in the same way.
        std::string q = g.Maybe(50) ? "\"" : "'";
        page += g.Maybe(80) ? "<form action=" + q + XmlEscape(g.Text(), g) + q + ">" : "<FORM method=post>";
        break;
      }
      case 2: {
        std::string attr = g.Maybe(50) ? "name" : (g.Maybe(50) ? "id" : "NAME");
        page += "<input " + attr + "=\"" + g.One(fieldNames) + "\"" +
                (g.Maybe(80) ? " value=\"" + XmlEscape(g.Text(), g) + "\"" : "") + (g.Maybe(20) ? ">" : "/>");
        break;
      }
      case 3:
        // About 60 links in 100 carry the name, 20 the same word as an id, and 20 neither.
        page += std::string("<a ") + (g.Maybe(60) ? "name=\"refresh_url\" " : g.Maybe(50) ? "id=refresh_url " : "") +
                "href=\"" + XmlEscape(g.One(hrefs), g) + "\">link</a>";
        break;
      default: page += XmlEscape(g.Text(), g);
    }
  }
  return page;
}

TEST(ReplyPeers, HtmlPageParserReadsAsHtml5lib) {
  q9test::TempDir dir;
  std::ofstream out(dir / "pages.txt");
  Gen g(1217);
  const int kPages = 1500;
  for (int i = 0; i < kPages; ++i) {
    std::string page = HtmlPage(g);
    UHtmlParser* p = nullptr;
    ASSERT_EQ(CreateHtmlParser(&p), S_OK);
    CComPtr<IUnknown> keep(p->GetUnknown());
    p->Init(nullptr, nullptr);
    // A page is opened with BeginPage before the first Feed, a step the XML parser's loop does not
    // have.
    p->BeginPage();
    size_t step = 1 + static_cast<size_t>(g.Pick(64));
    // A page can come out empty, and then no Feed is made and FeedEnd alone has to settle the
    // answers.
    for (size_t at = 0; at < page.size(); at += step)
      p->Feed(page.data() + at, static_cast<DWORD>(std::min(step, page.size() - at)));
    p->FeedEnd(S_OK);
    CComBSTR action, url, user, password;
    p->GetFormAction(&action);
    p->GetRefreshUrl(&url);
    p->GetFormCredentials(&user, &password);
    out << Hex(page) << '\t' << Field(action) << '\t' << Field(url) << '\t' << Field(user) << '\t'
        << Field(password) << '\n';
  }
  out.close();
  std::string report;
  ASSERT_EQ(q9test::RunCommand("/usr/bin/python3 " Q9_HTML_PAGE_PEER " " + q9test::ShellQuote(dir / "pages.txt"), &report), 0);
  EXPECT_EQ(report, "checked " + std::to_string(kPages) + "\n");
}

}  // namespace
