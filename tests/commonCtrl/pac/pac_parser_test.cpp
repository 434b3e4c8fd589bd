// Loading and running scripts: answers, failures and the limits on what a
// script from the network may do.
#include <chrono>

#include "capture_log.h"
#include "pac_fixture.h"

namespace {



TEST_F(PacTest, AnswersTheScriptsTextForEachUrl) {
  ParserPtr p = LoadPac(R"(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host) || dnsDomainIs(host, ".corp.test")) return "DIRECT";
      if (url.substring(0, 6) == "https:") return "PROXY secure.test:8443; DIRECT";
      return "PROXY proxy.test:3128";
    })");
  ASSERT_TRUE(p);
  EXPECT_EQ(FindProxy(*p, "http://intranet/", "intranet"), "DIRECT");
  EXPECT_EQ(FindProxy(*p, "http://a.corp.test/x", "a.corp.test"), "DIRECT");
  EXPECT_EQ(FindProxy(*p, "https://www.example.com/", "www.example.com"), "PROXY secure.test:8443; DIRECT");
  EXPECT_EQ(FindProxy(*p, "http://www.example.com/", "www.example.com"), "PROXY proxy.test:3128");
}

TEST_F(PacTest, GlobalStateSurvivesBetweenCalls) {
  ParserPtr p = LoadPac("var n = 0; function FindProxyForURL(u, h) { n++; return 'PROXY p' + n + ':1'; }");
  ASSERT_TRUE(p);
  EXPECT_EQ(FindProxy(*p, "http://a/", "a"), "PROXY p1:1");
  EXPECT_EQ(FindProxy(*p, "http://a/", "a"), "PROXY p2:1");
}

TEST_F(PacTest, NonTextAnswersAreRefusedWithTheirVariantType) {
  const struct {
    const char* value;
    const char* type;
  } cases[] = {{"7", "(type: 3)"}, {"1.5", "(type: 5)"}, {"true", "(type: 11)"}, {"null", "(type: 1)"},
               {"undefined", "(type: 0)"}, {"({})", "(type: 9)"}};
  for (const auto& c : cases) {
    CaptureLog log;
    ParserPtr p = LoadPac(std::string("function FindProxyForURL(u, h) { return ") + c.value + "; }");
    ASSERT_TRUE(p);
    char* answer = reinterpret_cast<char*>(1);
    EXPECT_FALSE(p->FindProxyForURL("http://a/", "a", &answer)) << c.value;
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(log.Contains(std::string("CPACParser::FindProxyForURL, Invalid result type ") + c.type))
        << log.Text();
  }
}

TEST_F(PacTest, CreatingSystemObjectsIsAScriptError) {
  CaptureLog log;
  ParserPtr p = LoadPac("function FindProxyForURL(u, h) { var x = new ActiveXObject('WScript.Shell'); return 'DIRECT'; }");
  ASSERT_TRUE(p);
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_TRUE(log.Contains("CPACParser::OnScriptError, Script error\n"));
  EXPECT_TRUE(log.Contains("Script error: ReferenceError: identifier 'ActiveXObject' undefined")) << log.Text();
  EXPECT_TRUE(log.Contains("CPACParser::OnScriptError, at line 1: 0"));
  EXPECT_TRUE(log.Contains("CPACParser::FindProxyForURL, Invoke failed (result: 0x80020101)"));
}

TEST_F(PacTest, ScriptOwnDefinitionsOfRemovedNamesStay) {
  // The names are removed before the script's own code runs.
  ParserPtr p = LoadPac("function GetObject() { return 'PROXY own:1'; } function FindProxyForURL(u, h) { return GetObject(); }");
  ASSERT_TRUE(p);
  EXPECT_EQ(FindProxy(*p, "http://a/", "a"), "PROXY own:1");
}

TEST_F(PacTest, LoadFailuresAreLogged) {
  struct {
    const char* script;
    const char* warning;
  } cases[] = {
      {"", "CPACParser::LoadScript, Error translating string"},
      {"function FindProxyForURL(u, h) { return 'DIRECT'; ", "Failed to call ParseScriptText (result: 0x80020101)"},
      {"throw new Error('broken');", "CPACParser::LoadScript, Failed to call SetScriptState"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    ParserPtr p(new CPACParser());
    ASSERT_TRUE(p->InitializeScriptFrame());
    EXPECT_FALSE(p->LoadScript(c.script)) << c.script;
    EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
  }
}

TEST_F(PacTest, CallsWithoutScriptOrArgumentsFail) {
  CaptureLog log;
  ParserPtr p = LoadPac("var x = 1;");
  ASSERT_TRUE(p);
  char* answer = nullptr;
  EXPECT_FALSE(p->FindProxyForURL("http://a/", "a", &answer));
  EXPECT_TRUE(log.Contains("GetIDsOfNames failed (result: 0x80020006)"));
  EXPECT_FALSE(p->FindProxyForURL(nullptr, "a", &answer));
  EXPECT_TRUE(log.Contains("CPACParser::FindProxyForURL, Invalid arguments"));

  ParserPtr fresh(new CPACParser());
  EXPECT_FALSE(fresh->FindProxyForURL("http://a/", "a", &answer));
  EXPECT_TRUE(log.Contains("CPACParser::FindProxyForURL, Parser not initialized"));
  EXPECT_FALSE(fresh->RemoveObject(u"GetObject"));
  EXPECT_TRUE(log.Contains("CPACParser::RemoveObject, Not initialized"));
}

TEST_F(PacTest, QuitScriptEndsTheEngine) {
  ParserPtr p = LoadPac("function FindProxyForURL(u, h) { return 'DIRECT'; }");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->QuitScript(), S_OK);
  CaptureLog log;
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_TRUE(log.Contains("Parser not initialized"));
}

TEST_F(PacTest, EndlessScriptStopsAtTheDeadline) {
  CaptureLog log;
  ParserPtr p = LoadPac("function FindProxyForURL(u, h) { while (true) {} }");
  ASSERT_TRUE(p);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, CPACParser::kScriptDeadline - std::chrono::milliseconds(50));
  EXPECT_LT(took, CPACParser::kScriptDeadline + std::chrono::seconds(2));
  EXPECT_TRUE(log.Contains("Script error: RangeError: execution timeout")) << log.Text();
  EXPECT_TRUE(log.Contains("Invoke failed (result: 0x80020101)"));
  // The engine stays usable for the next call, with a fresh deadline.
  p->SetDeadlineForTest(std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(PacTest, DeadlineAlsoCoversLoadingAndCaughtTimeouts) {
  CaptureLog log;
  ParserPtr p(new CPACParser());
  p->SetDeadlineForTest(std::chrono::milliseconds(200));
  ASSERT_TRUE(p->InitializeScriptFrame());
  // A script that catches the time-out error and goes on still ends.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->LoadScript("for (;;) { try { while (true) {} } catch (e) {} }"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Failed to call SetScriptState"));
}

TEST_F(PacTest, MemoryHogFailsWithoutHarm) {
  CaptureLog log;
  ParserPtr p = LoadPac("function FindProxyForURL(u, h) { var s = 'x'; for (;;) s = s + s; }");
  ASSERT_TRUE(p);
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_TRUE(log.Contains("Script error: Error: alloc failed")) << log.Text();
  // The failed run left the engine usable.
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
}

TEST_F(PacTest, DeadlineStopsLoopsOverBuiltIns) {
  // Few interpreted instructions, long-running built-in calls.
  CaptureLog log;
  ParserPtr p(new CPACParser());
  p->SetDeadlineForTest(std::chrono::milliseconds(300));
  ASSERT_TRUE(p->InitializeScriptFrame());
  ASSERT_TRUE(p->LoadScript(
      "function FindProxyForURL(u, h) { var a = []; for (;;) a.push(new Array(20000).join('x') + a.length); }"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Invoke failed"));
}

TEST_F(PacTest, DeadlineStopsLoopsOverSlowHelpers) {
  // The engine checks its clock only every many instructions, and a helper
  // call is one instruction however long its lookup takes.
  CaptureLog log;
  env.lookupTime = std::chrono::milliseconds(20);
  ParserPtr p(new CPACParser());
  p->SetDeadlineForTest(std::chrono::milliseconds(300));
  ASSERT_TRUE(p->InitializeScriptFrame());
  ASSERT_TRUE(p->LoadScript(
      "function FindProxyForURL(u, h) { for (;;) { try { dnsResolve('slow.test'); } catch (e) {} } }"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Invoke failed")) << log.Text();
  EXPECT_LT(env.lookups.size(), 100u);
}

TEST_F(PacTest, OverriddenErrorTextDoesNotEscapeTheDeadline) {
  CaptureLog log;
  ParserPtr p(new CPACParser());
  p->SetDeadlineForTest(std::chrono::milliseconds(200));
  ASSERT_TRUE(p->InitializeScriptFrame());
  ASSERT_TRUE(p->LoadScript(
      "function FindProxyForURL(u, h) { throw { toString: function () { while (true) {} } }; }"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FindProxy(*p, "http://a/", "a"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Invoke failed"));
}

TEST_F(PacTest, TextsOutsideAsciiPassThrough) {
  ParserPtr p = LoadPac("// prüfen\nfunction FindProxyForURL(u, h) { return 'PROXY ' + h + ':1'; }");
  ASSERT_TRUE(p);
  EXPECT_EQ(FindProxy(*p, "http://bücher.test/", "bücher.test"), "PROXY bücher.test:1");
}

TEST(PacObjectFrame, DispatchTable) {
  CObjectFrame* frame = new CObjectFrame();
  frame->AddRef();
  const char* names[] = {"isInNet", "shExpMatch", "IsInNet", "isPlainHostName"};
  int ids[4] = {};
  EXPECT_EQ(frame->GetIDsOfNames(names, 4, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 9);
  EXPECT_EQ(ids[2], -1);  // names count their case
  EXPECT_EQ(ids[3], 13);

  PacValue r = PacValue::Text("unchanged");
  EXPECT_EQ(frame->Invoke(14, DISPATCH_METHOD, {}, &r), E_FAIL);
  EXPECT_EQ(r.kind, PacValue::Kind::Bool);  // set to false first
  EXPECT_EQ(frame->Invoke(5, 0, {}, &r), E_INVALIDARG);
  EXPECT_EQ(frame->Invoke(2, DISPATCH_METHOD, {PacValue::Text("a")}, &r), E_INVALIDARG);
  EXPECT_EQ(frame->Invoke(8, DISPATCH_METHOD, {PacValue::Text("a.b.c")}, &r), S_OK);
  EXPECT_EQ(r.kind, PacValue::Kind::Number);
  EXPECT_EQ(r.number, 2);
  frame->Release();
}

}  // namespace
