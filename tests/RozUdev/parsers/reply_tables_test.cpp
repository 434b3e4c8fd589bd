// The reply readers on their own: cookie texts, TIN and Q9_ST, the XML
// reply getters on the gateway's sample replies, and the HTML page's first
// form and refresh link. No network: the bytes are fed as a download would.
#include <gtest/gtest.h>

#include "HTTPParser.h"
#include "HtmlParser.h"
#include "PropertyBag.h"
#include "XMLParser.h"
#include "win/codepage.h"

namespace {

// Writes a null BSTR as "<null>", so a comparison can tell an unset out-parameter from an empty
// string.
std::string N(BSTR b) { return b ? WideToUtf8(b) : "<null>"; }

// A parser ready to answer: created, one reference, Init'ed (so it has its engine).
template <class P, HRESULT (*Create)(P**)>
struct Ready {
  // Holds a counted reference for the life of the fixture; p is a plain pointer and relies on it.
  CComPtr<IUnknown> keep;
  P* p = nullptr;
  Ready() {
    Create(&p);
    keep = p->GetUnknown();
    p->Init(nullptr, nullptr);
  }
};
using HttpReady = Ready<UHTTPParser, CreateHTTPParser>;
using XmlReady = Ready<UXMLParser, CreateXMLParser>;
using HtmlReady = Ready<UHtmlParser, CreateHtmlParser>;

// 0x80070490 is the HRESULT form of ERROR_NOT_FOUND. A last value of "deleted" counts as no cookie
// and hides the earlier "abc", whereas a last value holding "=" is passed over, so the earlier
// "ok" is still found. Standing alone, such a value gives S_OK with an empty, non-null string.
TEST(HttpReplyCookies, TheLastOfANameWinsAndNamesAreExact) {
  struct Case {
    const char* text;
    const char16_t* name;
    HRESULT want;
    const char* value;
  } cases[] = {
      {"DUROdiredo=first; path=/;DUROdiredo=second; path=/; secure;", u"DUROdiredo", S_OK, "second"},
      {"DUROdiredo=abc;DUROdiredo=deleted; expires=Thu, 01 Jan 1970 00:00:01 GMT;", u"DUROdiredo",
       static_cast<HRESULT>(0x80070490), "<null>"},
      {"durodiredo=abc;", u"DUROdiredo", static_cast<HRESULT>(0x80070490), "<null>"},
      {"VHOST=a=b;", u"VHOST", S_OK, ""},             // a value with "=" is not taken
      {"VHOST=ok;VHOST=a=b;", u"VHOST", S_OK, "ok"},  // an earlier plain one is
      {" TIN = 5 ;", u"TIN", S_OK, "5"},
      {"", u"TIN", static_cast<HRESULT>(0x80070490), "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HttpReady r;
    r.p->Download()->SetResponseCookies(c.text);
    CComBSTR v;
    EXPECT_EQ(r.p->GetCookie(u"https://gw/", c.name, &v, TRUE), c.want);
    EXPECT_EQ(N(v), c.value);
  }
  HttpReady r;
  // A null name returns the whole text unfiltered, deleted cookie included. GetSessionId answers
  // 0x800704DC for it, the HRESULT form of ERROR_NOT_AUTHENTICATED, not GetCookie's not-found
  // code.
  r.p->Download()->SetResponseCookies("a=1;DUROdiredo=deleted;");
  CComBSTR all, sid;
  EXPECT_EQ(r.p->GetCookie(u"https://gw/", nullptr, &all, TRUE), S_OK);
  EXPECT_EQ(N(all), "a=1;DUROdiredo=deleted;");
  EXPECT_EQ(r.p->GetSessionId(u"https://gw/", &sid), static_cast<HRESULT>(0x800704DC));
}

// Zero and text without a number both read as 1, while a negative number is kept. The start value
// 77 shows that a missing cookie still writes the output: it becomes 0.
TEST(HttpReplyCookies, TinReadsItsLeadingNumber) {
  struct Case {
    const char* text;
    HRESULT want;
    LONGLONG tin;
  } cases[] = {
      {"TIN=900;", S_OK, 900},  {"TIN=0;", S_OK, 1},   {"TIN=abc;", S_OK, 1},
      {"TIN=-5;", S_OK, -5},    {"TIN=42x;", S_OK, 42}, {"X=1;", static_cast<HRESULT>(0x80070490), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HttpReady r;
    r.p->Download()->SetResponseCookies(c.text);
    LONGLONG tin = 77;
    EXPECT_EQ(r.p->GetSessionTIN(u"https://gw/", &tin), c.want);
    EXPECT_EQ(tin, c.tin);
  }
}

// Counted from zero, with empty fields dropped, field 1 is the inactivity time, 3 the start and 4
// the maximum. Both times are multiplied by 1000, the start is not: 1z900z0z77z600 gives 900000,
// 77 and 600000. With fewer than five fields nothing is written, but a bad inactivity field fails
// the call and still leaves the maximum and start stored.
TEST(HttpReplyCookies, SessionTimeoutsFromBothSeparators) {
  struct Case {
    const char* cookie;
    HRESULT want;
    LONGLONG max, start, inactivity;  // -9 stays unwritten
  } cases[] = {
      {"1z900z0z77z600", S_OK, 600000, 77, 900000},
      {"1c900c0c77c600", S_OK, 600000, 77, 900000},
      {"1zz900z0zz77z600z9", S_OK, 600000, 77, 900000},  // empty fields do not count
      {"1,900,0,77,600", E_FAIL, -9, -9, -9},           // too few fields either way
      {"1z900z0z77", E_FAIL, -9, -9, -9},
      {"1z1z0z77z600", E_FAIL, 600000, 77, -9},          // an inactivity of exactly 1
      {"1zxz0z77z600", E_FAIL, 600000, 77, -9},          // an unreadable field alone
      {"1z 900 z0z-77z600", S_OK, 600000, -77, 900000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    LONGLONG max = -9, start = -9, inactivity = -9;
    EXPECT_EQ(ExtractSessionTimeOutValues(c.cookie, &max, &start, &inactivity), c.want);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(inactivity, c.inactivity);
  }
  HttpReady r;
  r.p->Download()->SetResponseCookies("Q9_ST=1z900z0z77z600; path=/;");
  LONGLONG max = 0, start = 0, inactivity = 0;
  EXPECT_EQ(r.p->GetSessionTimeouts(u"https://gw/", &max, &start, &inactivity), S_OK);
  EXPECT_EQ(inactivity, 900000);
}

// Feeds a reply in pieces of the given size, then the end.
void FeedXml(UXMLParser* p, const std::string& text, size_t step = 7) {
  // The default of 7 bytes cuts through tags and the XML declaration, so the parser must carry its
  // state between pieces; 20 bytes would arrive as 7, 7 and 6. A step of 0 would never end.
  for (size_t at = 0; at < text.size(); at += step)
    p->Feed(text.data() + at, static_cast<DWORD>(std::min(step, text.size() - at)));
  p->FeedEnd(S_OK);
}

const char kToken[] =
    "\r\n\n  <?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data><token>tok123</token><version>2.0</version>"
    "<redirect_url>/my.policy</redirect_url></data>\n";

TEST(XmlReply, TokenAndValuesByPathAfterBlankLines) {
  XmlReady r;
  r.p->Feed("\r\n", 2);  // a blank-only first piece feeds nothing
  FeedXml(r.p, kToken);
  CComBSTR token, a, b, c;
  EXPECT_EQ(r.p->GetToken(&token), S_OK);
  EXPECT_EQ(N(token), "tok123");
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"version"), &a), S_OK);
  EXPECT_EQ(N(a), "2.0");
  // The first part of a path is not compared with the root element: data and anything lead to the
  // same node, as a bare name does.
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"data\\redirect_url"), &b), S_OK);
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"anything\\redirect_url"), &c), S_OK);
  EXPECT_EQ(N(b), "/my.policy");
  EXPECT_EQ(N(c), "/my.policy");
  CComBSTR none;
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"data\\missing"), &none), E_FAIL);
  // An index after the name fails like a missing node; the overlong path below gets E_INVALIDARG
  // instead.
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"data\\token[1]"), &none), E_FAIL);
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(u"data\\token[]"), &none), E_FAIL);
  std::u16string longPath(10241, u'a');
  EXPECT_EQ(r.p->GetNodeValue(CComBSTR(longPath.c_str()), &none), E_INVALIDARG);
}

// The flag is 1 unless the root says LIMITED="NO" in exactly that case. Element names match in
// either case, and name and parameters may come in either order. Three entries give two: the
// second Corp replaces Z=0,1 with Z=0,9 but keeps the first position.
TEST(XmlReply, FavouritesListAndLimitedFlag) {
  struct Case {
    const char* root;
    LONG limited;
  } cases[] = {{"<favorites>", 1}, {"<favorites LIMITED=\"NO\">", 0}, {"<favorites LIMITED=\"no\">", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    XmlReady r;
    FeedXml(r.p, std::string(c.root) +
                     "<favorite><Name>Corp</Name><Params>Z=0,1</Params></favorite>"
                     "<favorite><params>Z=0,2</params><name>Mail</name></favorite>"
                     "<favorite><Name>Corp</Name><Params>Z=0,9</Params></favorite></favorites>");
    LONG limited = -1;
    CComPtr<UPropertyArray> list;
    ASSERT_EQ(r.p->GetFavoritesList(&limited, &list), S_OK);
    EXPECT_EQ(limited, c.limited);
    LONG n = 0;
    list->get_Length(&n);
    ASSERT_EQ(n, 2);
    CComBSTR name0, name1;
    CComVariant v0, v1;
    list->get_Name(0, &name0);
    list->get_Value(0, &v0);
    list->get_Name(1, &name1);
    list->get_Value(1, &v1);
    EXPECT_EQ(N(name0), "Corp");
    EXPECT_EQ(N(v0.bstrVal), "Z=0,9");  // the later one
    EXPECT_EQ(N(name1), "Mail");
    EXPECT_EQ(N(v1.bstrVal), "Z=0,2");
  }
}

// Both placeholders are replaced in attributes and in element text alike, the root URL twice
// within the one url value.
TEST(XmlReply, FavouriteParametersWithPlaceholders) {
  XmlReady r;
  FeedXml(r.p,
          "<favorite_params><favorite type=\"VPN\" codebase=\"_value_of_root_url_/a.cab\">"
          "<url>_value_of_root_url_/x?s=_value_of_sessionid_&amp;r=_value_of_root_url_</url><empty/>"
          "</favorite></favorite_params>");
  CComPtr<UPropertyArray> attrs;
  CComPtr<IDispatch> params;
  ASSERT_EQ(r.p->GetFavoriteParams(&attrs, &params, CComBSTR(u"https://gw"), CComBSTR(u"SID")), S_OK);
  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(params->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  CComVariant url;
  ASSERT_EQ(bag->Read(u"url", &url, nullptr), S_OK);
  EXPECT_EQ(N(url.bstrVal), "https://gw/x?s=SID&r=https://gw");
  CComVariant none;
  // An element without text puts no value in the bag, so reading it fails and does not give an
  // empty string.
  EXPECT_NE(bag->Read(u"empty", &none, nullptr), S_OK);
  LONG n = 0;
  attrs->get_Length(&n);
  EXPECT_EQ(n, 2);
  CComVariant codebase;
  attrs->get_Value(1, &codebase);
  EXPECT_EQ(N(codebase.bstrVal), "https://gw/a.cab");
}

const char kLogonForm[] =
    "<data><type>logon_form</type><forms><form id=\"other\"><action>/no</action></form>"
    "<form id=\"logon\"><action>/my.activation.php3</action><parameters>"
    "<parameter><name>username</name><value>pre</value><type>text</type></parameter>"
    "<parameter><name>password</name><value></value><type>password</type></parameter>"
    "<parameter><name>a</name><value>1</value><type>hidden</type></parameter>"
    "<parameter><name>b</name><value/><type>hidden</type></parameter>"
    "<parameter><name>c&amp;d</name><value>x y=z&amp;w</value><type>hidden</type></parameter>"
    "</parameters></form></forms></data>";

// The form is chosen by its id, logon, not by position, so /no must not appear. The post data
// carries the hidden fields in document order and leaves out the user name and password. Names and
// values are percent-encoded, a blank as %20: c&d with x y=z&w becomes c%26d=x%20y%3Dz%26w. The
// empty b is still sent, as b=.
TEST(XmlReply, LogonFormActionCredentialsAndEncodedHiddenFields) {
  XmlReady r;
  FeedXml(r.p, kLogonForm);
  CComBSTR action, user, password, post, note;
  EXPECT_EQ(r.p->GetClusterURL(&action), S_OK);
  EXPECT_EQ(N(action), "/my.activation.php3");
  EXPECT_EQ(r.p->GetUserCredentials(&user, &password), S_OK);
  EXPECT_EQ(N(user), "pre");
  EXPECT_EQ(N(password), "<null>");  // an empty value element has no text
  EXPECT_EQ(r.p->GetPostData(&post), S_OK);
  EXPECT_EQ(N(post), "a=1&b=&c%26d=x%20y%3Dz%26w");
  EXPECT_EQ(r.p->IsLogonAllowed(&note), S_OK);

  // A form without an id ahead of the logon form makes the lookup fail, though the next one has
  // the right id.
  XmlReady firstWithoutId;
  FeedXml(firstWithoutId.p,
          "<data><type>logon_form</type><forms><form><action>/x</action></form><form id=\"logon\">"
          "<action>/y</action></form></forms></data>");
  CComBSTR none;
  EXPECT_EQ(firstWithoutId.p->GetClusterURL(&none), E_FAIL);
}

TEST(XmlReply, DenialAndNonXmlReplies) {
  XmlReady denied;
  FeedXml(denied.p, "<data><type>logon_denied_form</type></data>");
  CComBSTR note;
  // 0x8009030C is SEC_E_LOGON_DENIED. The note comes back as an empty string, not null.
  EXPECT_EQ(denied.p->IsLogonAllowed(&note), static_cast<HRESULT>(0x8009030C));
  EXPECT_EQ(N(note), "");
  CComBSTR action;
  EXPECT_EQ(denied.p->GetClusterURL(&action), E_FAIL);

  // Unclosed tags make this page unreadable as XML, which the getters report as E_UNEXPECTED.
  // IsLogonAllowed still answers S_OK: it reports a stated denial, so S_OK is no proof that a
  // logon reply was read.
  XmlReady html;
  FeedXml(html.p, "<html><body><p>Internal Server Error<br></body></html>");
  CComBSTR token;
  EXPECT_EQ(html.p->GetToken(&token), E_UNEXPECTED);
  LONG limited = 0;
  CComPtr<UPropertyArray> list;
  EXPECT_EQ(html.p->GetFavoritesList(&limited, &list), E_UNEXPECTED);
  CComBSTR noNote;
  EXPECT_EQ(html.p->IsLogonAllowed(&noNote), S_OK);

  XmlReady dtd;
  // A reply with a document type is refused whole, so no token "boom" comes out.
  FeedXml(dtd.p, "<!DOCTYPE data [<!ENTITY x \"boom\">]><data><token>&x;</token></data>");
  EXPECT_EQ(dtd.p->GetToken(&token), E_UNEXPECTED);
}

// An HTML page fed whole, then the end of its download with the given result.
void FeedHtml(UHtmlParser* p, const std::string& page, HRESULT result = S_OK) {
  p->BeginPage();
  p->Feed(page.data(), static_cast<DWORD>(page.size()));
  p->FeedEnd(result);
}

// The link is found by its name, refresh_url, and the unnamed /other before it is passed over.
// Scheme, host, port and fragment fall away, and a relative link gains a leading slash; a bare /
// reads as /blank/.
TEST(HtmlPage, RefreshLinkReadsAsPathAndQuery) {
  struct Case {
    const char* href;
    const char* want;
  } cases[] = {
      {"/vdesk/index.php3?x=1", "/vdesk/index.php3?x=1"},
      {"https://gw:8443/vdesk/index.php3?x=1#top", "/vdesk/index.php3?x=1"},
      {"/vdesk/x", "/vdesk/x"},
      {"vdesk/x", "/vdesk/x"},
      {"/", "/blank/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    HtmlReady r;
    FeedHtml(r.p, std::string("<html><body><a href=\"/other\">x</a><a name=\"refresh_url\" href=\"") + c.href +
                      "\">go</a></body></html>");
    CComBSTR url;
    EXPECT_EQ(r.p->GetRefreshUrl(&url), S_OK);
    EXPECT_EQ(N(url), c.want);
  }
}

// The user name stays alice, not the value in the script. The password lies in the second form and
// is therefore null, yet the call succeeds with the user name alone.
TEST(HtmlPage, FirstFormOnlyAndScriptsNeverRun) {
  HtmlReady r;
  FeedHtml(r.p,
           "<html><head><script>document.forms[0].username.value='script';</script></head><body>"
           "<form action=\"/my.activation.php3\"><input name=\"username\" value=\"alice\"></form>"
           "<form action=\"/second\"><input name=\"password\" value=\"pw\"></form></body></html>");
  CComBSTR action, user, password;
  EXPECT_EQ(r.p->GetFormAction(&action), S_OK);
  EXPECT_EQ(N(action), "/my.activation.php3");
  EXPECT_EQ(r.p->GetFormCredentials(&user, &password), S_OK);
  EXPECT_EQ(N(user), "alice");
  EXPECT_EQ(N(password), "<null>");
  CComBSTR url;
  EXPECT_EQ(r.p->GetRefreshUrl(&url), E_FAIL);  // no links
}

TEST(HtmlPage, GettersWaitForTheCompletePageAndAFailedDownloadKeepsItsResult) {
  HtmlReady r;
  r.p->BeginPage();
  std::string page = "<form action=\"/a\"><input name=\"username\" value=\"u\"></form>";
  r.p->Feed(page.data(), static_cast<DWORD>(page.size()));
  CComBSTR action;
  EXPECT_EQ(r.p->GetFormAction(&action), E_UNEXPECTED);
  // FeedEnd completes the page even with a failure, so the bytes that did arrive can be read. A
  // caller has to ask BindResult to learn that the download broke off.
  r.p->FeedEnd(INET_E_DOWNLOAD_FAILURE);
  EXPECT_EQ(r.p->BindResult(), INET_E_DOWNLOAD_FAILURE);
  EXPECT_EQ(r.p->GetFormAction(&action), S_OK);

  HtmlReady empty;
  // A page that ended empty gives E_FAIL, not the E_UNEXPECTED of a page still loading.
  FeedHtml(empty.p, "", INET_E_CONNECTION_TIMEOUT);
  CComBSTR url, user, password;
  EXPECT_EQ(empty.p->GetRefreshUrl(&url), E_FAIL);
  EXPECT_EQ(empty.p->GetFormCredentials(&user, &password), E_FAIL);
  EXPECT_EQ(empty.p->BindResult(), INET_E_CONNECTION_TIMEOUT);
}

}  // namespace
