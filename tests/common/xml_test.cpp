// XML documents by element path: reads, writes, creation of missing elements,
// saving, and what a failed parse may log.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "capture_log.h"
#include "private_folder_fixture.h"
#include "m_xml.h"
#include "m_xmltree.h"

namespace {

// The path cases rely on details here: the spaces around client-1, the OTHER between the two SITEM
// elements and the EMPTY without text. There must be exactly two SITEM elements, since the save
// test addresses SITEM[2] to have a third one made.
const char* kProfile =
    "<?xml version=\"1.0\"?>\n"
    "<PROFILE version=\"2\">\n"
    "  <AUTH><OAUTH2><CLIENT_ID> client-1 </CLIENT_ID></OAUTH2></AUTH>\n"
    "  <SERVERS>\n"
    "    <SITEM id=\"a\"><NAME>gw1</NAME><PORT>443</PORT></SITEM>\n"
    "    <OTHER>x</OTHER>\n"
    "    <SITEM id=\"b\"><NAME>gw2</NAME><PORT>12abc</PORT><EMPTY/></SITEM>\n"
    "  </SERVERS>\n"
    "</PROFILE>\n";

std::string Str(const CString& s) { return std::string(s.GetString()); }

std::string Serialized(q9xml::Tree* tree) { return q9xml::Serialize(*tree); }

// Keeps a parser and the tree taken from it for the length of a test, because Attach is handed
// plain pointers to both. The tests declare it before the UXMLFile, so the file object is
// destroyed first.
struct Parsed {
  q9xml::Parser parser;
  std::unique_ptr<q9xml::Tree> tree;
  explicit Parsed(const char* text) {
    parser.SetIgnoreWhitespace(true);
    // ASSERT_TRUE does not compile in a constructor, so a failed parse is only recorded here and
    // the test runs on.
    EXPECT_TRUE(parser.Load(text, std::strlen(text))) << parser.ErrorText();
    tree = parser.TakeTree();
  }
};

}  // namespace

TEST(UXML, ReadsTextsAndAttributesByPath) {
  UXML xml;
  ASSERT_TRUE(xml.Load(kProfile));
  const struct {
    const char* path;
    bool found;
    const char* value;
  } cases[] = {
      {"AUTH\\OAUTH2\\CLIENT_ID", true, "client-1"},
      {"SERVERS\\SITEM\\NAME", true, "gw1"},
      {"SERVERS\\SITEM[1]\\NAME", true, "gw2"},  // the second SITEM; OTHER is skipped
      {"SERVERS \\ SITEM [ 1 ] \\NAME", true, "gw2"},  // names and indexes are trimmed
      {"SERVERS\\SITEM[1]#id", true, "b"},
      {"SERVERS\\SITEM#id", true, "a"},
      {"SERVERS\\SITEM[x]#id", true, "a"},  // an index that is no number reads as 0
      {"SERVERS\\SITEM[2]#id", false, ""},
      {"SERVERS\\SITEM#missing", false, ""},
      {"SERVERS\\SITEM[1]\\EMPTY", false, ""},
      {"SERVERS\\SITEM", false, ""},  // no text of its own
      {"AUTH\\OAUTH2\\NOPE\\DEEPER", false, ""},
      {"PROFILE\\AUTH", false, ""},  // the path starts below the root
  };
  for (const auto& c : cases) {
    // The preset text shows that a miss leaves the caller's string alone. UXMLFile::GetValue
    // differs: it empties the string when it finds nothing.
    CString value("unchanged");
    EXPECT_EQ(xml.GetValue(c.path, value), c.found) << c.path;
    EXPECT_EQ(Str(value), c.found ? c.value : "unchanged") << c.path;
  }
}

TEST(UXML, FindNeverCreates) {
  UXML xml;
  ASSERT_TRUE(xml.Load(kProfile));
  // Comparing the whole serialized tree catches an element created at any depth, not just under
  // AUTH.
  std::string before = Serialized(xml.m_pTree.get());
  EXPECT_EQ(xml.FindElement("AUTH\\OAUTH2\\NOPE"), nullptr);
  EXPECT_EQ(xml.FindElement("AUTH\\NOPE\\X"), nullptr);
  EXPECT_EQ(Serialized(xml.m_pTree.get()), before);
  xml.Clear();
  EXPECT_EQ(xml.FindElement("AUTH"), nullptr);
  CString v;
  EXPECT_FALSE(xml.GetValue("AUTH", v));
}

// A failed parse logs the parser's reason as an error and only the length and a
// short prefix as a detail; the rest of the document (a session id) never.
TEST(UXML, ParseFailureLogsNoDocument) {
  const std::string doc = "<reply><session>SESSION-ID-0123456789abcdef</session><broken></reply>";
  {
    CaptureLog log(63);
    UXML xml;
    EXPECT_FALSE(xml.Load(doc.c_str()));
    ASSERT_EQ(log.lines.size(), 2u);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(log.lines[0].rfind("1, ", 0), 0u);
    EXPECT_NE(log.lines[0].find("scew_parser_load_buffer() failed, line 1"), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[1].rfind("48, ", 0), 0u);
    EXPECT_NE(log.lines[1].find("XML text of " + std::to_string(doc.size()) + " bytes"), std::string::npos);
    for (const auto& l : log.lines) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
  }
  {
    CaptureLog log(31);  // standard logging: no detail line
    UXML xml;
    EXPECT_FALSE(xml.Load(doc.c_str()));
    EXPECT_EQ(log.lines.size(), 1u);
  }
  // Four inputs without exactly one complete root element: no text at all, an empty text, an
  // unclosed root and a second root.
  CaptureLog log;
  UXML xml;
  EXPECT_FALSE(xml.Load(nullptr));
  EXPECT_FALSE(xml.Load(""));
  EXPECT_FALSE(xml.Load("<a>"));
  EXPECT_FALSE(xml.Load("<a/><b/>"));
}

TEST(UXML, RefusesDocumentsNestedTooDeeply) {
  CaptureLog log;
  std::string deep, end;
  // The outermost pair is the root and counts as a level, so exactly kMaxDepth levels load. The
  // second document puts one more pair in the middle and must be refused.
  for (int i = 0; i < q9xml::Parser::kMaxDepth; ++i) deep += "<a>", end += "</a>";
  UXML xml;
  EXPECT_TRUE(xml.Load((deep + end).c_str()));
  EXPECT_FALSE(xml.Load((deep + "<a></a>" + end).c_str()));
  EXPECT_NE(log.lines[0].find("nested too deeply"), std::string::npos);
}

// With two or more segments, the first one stands for the root. UXML paths start below it instead,
// so what is PROFILE\AUTH here is plain AUTH there.
TEST(UXMLFile, ReadsThroughAnAttachedTree) {
  Parsed p("<data><type>logon</type><count>12abc</count><none/><item id=\"7\"/></data>");
  UXMLFile file;
  ASSERT_TRUE(file.Attach(&p.parser, p.tree.get()));
  CString v;
  EXPECT_TRUE(file.GetValue("data\\type", v));
  EXPECT_EQ(Str(v), "logon");
  EXPECT_TRUE(file.GetValue("anything\\type", v));  // the root's name is not compared
  EXPECT_EQ(Str(v), "logon");
  EXPECT_TRUE(file.GetValue("type", v));  // one segment: a child of the root
  // The preset -1 tells a failed read from a stored number: "12abc" yields its leading digits, 12,
  // while the empty element yields false and leaves n untouched.
  int n = -1;
  EXPECT_TRUE(file.GetIntValue("data\\count", n));
  EXPECT_EQ(n, 12);
  n = -1;
  EXPECT_FALSE(file.GetIntValue("data\\none", n));
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(file.GetIdAttribute("data\\item", v));
  EXPECT_EQ(Str(v), "7");
  // v still holds "7" from the call before, so finding it empty proves that a miss clears it.
  EXPECT_FALSE(file.GetIdAttribute("data\\type", v));
  EXPECT_TRUE(v.IsEmpty());
}

TEST(UXMLFile, AttachedTreeOutlivesTheObject) {
  Parsed p("<data><a>1</a></data>");
  {
    // The inner scope destroys the file object before the tree is looked at. An attached tree
    // stays the property of its owner, and changes made through the object remain in it.
    UXMLFile file;
    file.Attach(&p.parser, p.tree.get());
    EXPECT_TRUE(file.SetValue("data\\b", "2"));
  }
  EXPECT_NE(p.tree->Root()->FirstChildNamed("b"), nullptr);
}

TEST(UXMLFile, ReadsCreateMissingElements) {
  Parsed p("<PROFILE><SERVERS><SITEM>a</SITEM><SITEM>b</SITEM></SERVERS></PROFILE>");
  UXMLFile file;
  file.Attach(&p.parser, p.tree.get());
  CString v("x");
  // The read reports failure, yet it has added both NEW and the LEAF below it, as the next checks
  // show.
  EXPECT_FALSE(file.GetValue("PROFILE\\NEW\\LEAF", v));
  EXPECT_TRUE(v.IsEmpty());
  q9xml::Element* added = p.tree->Root()->FirstChildNamed("NEW");
  ASSERT_NE(added, nullptr);
  EXPECT_NE(added->FirstChildNamed("LEAF"), nullptr);

  q9xml::Element* servers = p.tree->Root()->FirstChildNamed("SERVERS");
  // An index past the end appends a single element whatever the gap: with two SITEM elements,
  // SITEM[5] gives the third one, at index 2, and not a sixth.
  q9xml::Element* fifth = file.FindElement("PROFILE\\SERVERS\\SITEM[5]");
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(servers->ChildrenNamed("SITEM").size(), 3u);  // exactly one added
  EXPECT_EQ(servers->ChildrenNamed("SITEM").back(), fifth);
  EXPECT_EQ(file.FindElement("PROFILE\\SERVERS\\SITEM[1]"), servers->ChildrenNamed("SITEM")[1]);
  // A negative index also appends instead of counting from the end, which takes the number of
  // SITEM elements from three to four.
  q9xml::Element* negative = file.FindElement("PROFILE\\SERVERS\\SITEM[-1]");
  EXPECT_EQ(negative, servers->ChildrenNamed("SITEM").back());
  EXPECT_EQ(servers->ChildrenNamed("SITEM").size(), 4u);
}

TEST(UXMLFile, RefusesPathsThatCannotBeElements) {
  Parsed p("<r/>");
  UXMLFile file;
  file.Attach(&p.parser, p.tree.get());
  // Reads create what is missing, so a segment that cannot be an element name has to be refused
  // before it gets into the tree. The serialized text below shows that nothing was added for any
  // of these.
  for (const char* path : {"r\\X[]", "r\\1bad", "r\\a b", "r\\", "r\\<x>", "r\\[1]"})
    EXPECT_EQ(file.FindElement(path), nullptr) << path;
  EXPECT_EQ(q9xml::Serialize(*p.tree), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n");
  UXMLFile empty;
  EXPECT_EQ(empty.FindElement("r\\a"), nullptr);
  CString v;
  EXPECT_FALSE(empty.GetValue("r\\a", v));
  EXPECT_FALSE(empty.SetValue("r\\a", "1"));
  EXPECT_FALSE(empty.DeleteElement("r\\a"));
}

TEST(UXMLFile, SetValueAndDelete) {
  Parsed p("<r><a><x/><y/>text</a><b>1</b></r>");
  UXMLFile file;
  file.Attach(&p.parser, p.tree.get());
  // The pointer is taken before the write and used after it, so SetValue must change the element
  // in place and not replace it.
  q9xml::Element* a = p.tree->Root()->FirstChildNamed("a");
  EXPECT_TRUE(file.SetValue("r\\a", ""));  // removes the child elements
  EXPECT_EQ(a->NextChild(nullptr), nullptr);
  EXPECT_TRUE(file.SetValue("r\\a", nullptr));
  EXPECT_TRUE(file.SetIntValue("r\\n", -42));
  int n = 0;
  EXPECT_TRUE(file.GetIntValue("r\\n", n));
  EXPECT_EQ(n, -42);
  // The byte ff cannot occur in UTF-8, and XML 1.0 does not allow the character 01 even as a
  // reference. Neither text could be saved as a well-formed file.
  EXPECT_FALSE(file.SetValue("r\\c", "bad \xff utf-8"));
  EXPECT_FALSE(file.SetValue("r\\c", "control \x01"));
  EXPECT_TRUE(file.DeleteElement("r\\b"));
  EXPECT_EQ(p.tree->Root()->FirstChildNamed("b"), nullptr);
}

class XmlFileTest : public PrivateFolderTest {};

TEST_F(XmlFileTest, WritesCreatesAndSavesAWellFormedFile) {
  WriteFile("profile.xml", kProfile);
  UXMLFile file;
  ASSERT_TRUE(file.Load(PathOf("profile.xml").c_str()));
  // Has the characters that need escaping in markup, plus a two-byte and a three-byte UTF-8
  // sequence, so that a round trip covers them together.
  EXPECT_TRUE(file.SetValue("PROFILE\\SERVERS\\SITEM[1]\\NAME", "gw2 <&> \"quoted\" 'x' \xc3\xa9\xe2\x82\xac"));
  EXPECT_TRUE(file.SetIntValue("PROFILE\\SERVERS\\SITEM[2]\\PORT", 8443));
  // An XML parser turns a literal CR LF into a single LF. The text comes back whole only if the CR
  // was written as a character reference.
  EXPECT_TRUE(file.SetValue("PROFILE\\NEW\\DEEP\\LEAF", "line1\r\nline2"));
  EXPECT_TRUE(file.DeleteElement("PROFILE\\SERVERS\\OTHER"));
  ASSERT_TRUE(file.Save(PathOf("out.xml").c_str()));
  // A parser other than the project's own judges the output, so xmllint must be on the machine
  // that runs the tests.
  EXPECT_EQ(std::system(("xmllint --noout " + PathOf("out.xml")).c_str()), 0) << ReadFile("out.xml");

  // A second object sees only what reached the disk, not what the first still has in memory.
  UXMLFile again;
  ASSERT_TRUE(again.Load(PathOf("out.xml").c_str()));
  CString v;
  EXPECT_TRUE(again.GetValue("PROFILE\\SERVERS\\SITEM[1]\\NAME", v));
  EXPECT_EQ(Str(v), "gw2 <&> \"quoted\" 'x' \xc3\xa9\xe2\x82\xac");
  EXPECT_TRUE(again.GetValue("PROFILE\\NEW\\DEEP\\LEAF", v));
  EXPECT_EQ(Str(v), "line1\r\nline2");
  int port = 0;
  EXPECT_TRUE(again.GetIntValue("PROFILE\\SERVERS\\SITEM[2]\\PORT", port));
  EXPECT_EQ(port, 8443);
  EXPECT_TRUE(again.GetIdAttribute("PROFILE\\SERVERS\\SITEM[1]", v));
  EXPECT_EQ(Str(v), "b");
  UXML reader;
  ASSERT_TRUE(reader.Load(ReadFile("out.xml").c_str()));
  EXPECT_TRUE(reader.GetValue("SERVERS\\SITEM[0]\\NAME", v));
  EXPECT_EQ(Str(v), "gw1");
  EXPECT_EQ(reader.FindElement("SERVERS\\OTHER"), nullptr);
  // Saving what was loaded gives the same text again.
  ASSERT_TRUE(again.Save(PathOf("out2.xml").c_str()));
  EXPECT_EQ(ReadFile("out2.xml"), ReadFile("out.xml"));
}

TEST_F(XmlFileTest, SaveKeepsTheModeAndReplacesInOneStep) {
  WriteFile("p.xml", "<p><a>1</a></p>");
  ::chmod(PathOf("p.xml").c_str(), 0640);
  UXMLFile file;
  ASSERT_TRUE(file.Load(PathOf("p.xml").c_str()));
  file.SetValue("p\\a", "2");
  ASSERT_TRUE(file.Save(PathOf("p.xml").c_str()));
  struct stat st;
  ASSERT_EQ(::stat(PathOf("p.xml").c_str(), &st), 0);
  // 0640 differs from the 0600 that a new file gets further down, so a replaced file that lost its
  // mode would show up here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(file.Save(PathOf("new.xml").c_str()));
  ASSERT_EQ(::stat(PathOf("new.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(root_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2);  // no temporary file left behind
}

TEST_F(XmlFileTest, LoadAndSaveFailuresAreReported) {
  CaptureLog log;
  UXMLFile file;
  EXPECT_FALSE(file.Load(PathOf("missing.xml").c_str()));
  EXPECT_NE(log.lines.back().find("Cannot read"), std::string::npos);
  WriteFile("bad.xml", "<a><b></a>");
  EXPECT_FALSE(file.Load(PathOf("bad.xml").c_str()));
  // Both loads before this failed, so there is no document to write. The later save has one and
  // fails only for want of the folder.
  EXPECT_FALSE(file.Save(PathOf("out.xml").c_str()));  // nothing loaded
  WriteFile("ok.xml", "<a/>");
  ASSERT_TRUE(file.Load(PathOf("ok.xml").c_str()));
  EXPECT_FALSE(file.Save(PathOf("no-such-folder/out.xml").c_str()));
  EXPECT_NE(log.lines.back().find("Cannot write"), std::string::npos);
}

// Expat takes a few Latin-1 letters (ª, µ, º) in names that it refuses in the
// UTF-8 the writer uses: such a document loads, but its save must fail and
// leave the file as it was. A Latin-1 document whose names are names in UTF-8
// too is saved and loads again to the same document.
TEST_F(XmlFileTest, ASaveNeverWritesWhatCannotBeLoadedAgain) {
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
  // A hex escape ends at the first character that is no hex digit: the last name is the byte ba
  // followed by the letter r.
  for (const std::string body : {"<r a\xb5=\"1\"/>", "<r><x\xaa>t</x\xaa></r>", "<\xbar/>"}) {
    SCOPED_TRACE(body);
    WriteFile("p.xml", latin1 + body);
    CaptureLog log;
    UXMLFile file;
    ASSERT_TRUE(file.Load(PathOf("p.xml").c_str()));
    EXPECT_FALSE(file.Save(PathOf("p.xml").c_str()));
    EXPECT_EQ(ReadFile("p.xml"), latin1 + body);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().find("Cannot write"), std::string::npos) << log.lines.back();
  }
  // Here b5 stands only in a value, where any such letter is fine. The byte b7 may occur within a
  // name but not begin one, hence x before it.
  WriteFile("p.xml", latin1 + "<r \xe9t\xe9=\"\xb5\"><x\xb7y>caf\xe9</x\xb7y></r>");
  UXMLFile file;
  ASSERT_TRUE(file.Load(PathOf("p.xml").c_str()));
  ASSERT_TRUE(file.Save(PathOf("p.xml").c_str()));
  std::string saved = ReadFile("p.xml");
  UXMLFile again;
  ASSERT_TRUE(again.Load(PathOf("p.xml").c_str()));
  ASSERT_TRUE(again.Save(PathOf("p.xml").c_str()));
  // The first save changed the encoding to UTF-8. Saving that result once more must give the same
  // bytes.
  EXPECT_EQ(ReadFile("p.xml"), saved);
  EXPECT_NE(saved.find("<r \xc3\xa9t\xc3\xa9=\"\xc2\xb5\">"), std::string::npos) << saved;
  CString v;
  EXPECT_TRUE(again.GetValue("r\\x\xc2\xb7y", v));
  EXPECT_EQ(Str(v), "caf\xc3\xa9");
}

TEST_F(XmlFileTest, LoadBufferAndLoadUXMLForgetTheOldDocumentFirst) {
  UXMLFile file;
  const std::string text = "<PROFILE><SERVERS TRUSTED=\"yes\" LIMITED=\"\"/></PROFILE>";
  ASSERT_TRUE(file.LoadBuffer(text.data(), text.size()));
  CString v;
  EXPECT_TRUE(file.GetAttribute("PROFILE\\SERVERS", "TRUSTED", v));
  EXPECT_EQ(Str(v), "yes");
  EXPECT_TRUE(file.GetAttribute("PROFILE\\SERVERS", "LIMITED", v));  // present, empty
  EXPECT_EQ(Str(v), "");
  EXPECT_FALSE(file.GetAttribute("PROFILE\\UI", "LIMITED", v));
  // A failed load leaves no document behind, as Reset does.
  CaptureLog log;
  EXPECT_FALSE(file.LoadBuffer("<PROFILE>", 9));
  EXPECT_EQ(file.m_pRoot, nullptr);
  // Loaded again so that the failing LoadUXML has a document to forget.
  ASSERT_TRUE(file.LoadBuffer(text.data(), text.size()));
  EXPECT_FALSE(file.LoadUXML(PathOf("missing.xml").c_str()));
  EXPECT_EQ(file.m_pRoot, nullptr);
  WriteFile("root-only.xml", "<PROFILE/>");
  ASSERT_TRUE(file.LoadUXML(PathOf("root-only.xml").c_str()));
  EXPECT_TRUE(file.Reset());
  EXPECT_EQ(file.m_pTree, nullptr);
  EXPECT_FALSE(file.SaveUXML(PathOf("out.xml").c_str()));
}

TEST(XmlStreamParser, PiecesOfAnySizeBuildTheSameTree) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<data a=\"1\"><token> t&amp;k </token><forms><form id=\"logon\"/></forms></data>";
  // With a step of 1 every tag and the &amp; reference are split across calls; the last step feeds
  // the document in one piece.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, doc.size()}) {
    SCOPED_TRACE(step);
    q9xml::StreamParser p;
    p.SetIgnoreWhitespace(true);
    for (std::size_t at = 0; at < doc.size(); at += step)
      ASSERT_TRUE(p.Feed(doc.data() + at, std::min(step, doc.size() - at), false));
    // The pieces were all passed as not final, so this empty call is what ends the document.
    ASSERT_TRUE(p.Feed("", 0, true));
    auto tree = p.TakeTree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree->Root()->Attribute("a"), "1");
    EXPECT_EQ(*tree->Root()->FirstChildNamed("token")->Contents(), "t&k");
    EXPECT_EQ(*tree->Root()->FirstChildNamed("forms")->FirstChildNamed("form")->Attribute("id"), "logon");
  }
}

TEST(XmlStreamParser, RefusesDocumentTypesAndBrokenTextAndSaysWhere) {
  q9xml::StreamParser dtd;
  EXPECT_FALSE(dtd.Feed("<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><d>&e;</d>", 62, true));
  // A refused document type has the code -1, apart from the positive codes that syntax errors
  // give, as in the next case.
  EXPECT_EQ(dtd.ErrorCode(), -1);
  EXPECT_EQ(dtd.ErrorText(), "document type declarations are not accepted");
  EXPECT_FALSE(dtd.TakeTree());

  q9xml::StreamParser broken;
  ASSERT_TRUE(broken.Feed("<a>\n<b>", 7, false));
  EXPECT_FALSE(broken.Feed("</a>", 4, false));
  EXPECT_GT(broken.ErrorCode(), 0);
  EXPECT_EQ(broken.Line(), 2u);
  EXPECT_EQ(broken.Column(), 5u);
  // These tags would have closed both elements properly, but after an error no further input is
  // taken.
  EXPECT_FALSE(broken.Feed("</b></a>", 8, true));  // refused for good
  EXPECT_FALSE(broken.TakeTree());

  q9xml::StreamParser html;
  // The open p and br are ordinary in HTML but leave the closing body tag without its match in
  // XML.
  EXPECT_FALSE(html.Feed("<html><body><p>Error 500<br></body></html>", 43, true));
  EXPECT_FALSE(html.TakeTree());
}
