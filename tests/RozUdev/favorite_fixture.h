// Favourites of a session object in this program, hosted in the
// network-access control's stand-in: a session that counts as open, the
// stand-in registered in the private registry, a caller's window, a sink of
// every outgoing interface, and parameter bags as the gateway hands them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ActiveXControlContainer.h"
#include "PropertyBag.h"
#include "com/runtime.h"
#include "event_sink.h"
#include "message_pump.h"
#include "session_fixture.h"

inline constexpr const char16_t* kStandInClsid = u"{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}";

class FavoriteTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);
    caller_ = CreateMessageWindow(&FavoriteTest::CallerProc, this);
    ASSERT_NE(caller_, nullptr);
    Advise(api_);
    // Written straight into the object's fields, so no login has to run first.
    self_->m_bstrSessionId = u"sess-0123456789abcdef";
    self_->m_bstrBaseUrl = u"https://127.0.0.1:9";
    // The installed control as it is: no download.
    ASSERT_EQ(api_->put_UpdateFlags(2), S_OK);
  }
  void TearDown() override {
    Unadvise();
    // A test may have destroyed the window itself, hence the check.
    if (caller_ && IsWindow(caller_)) DestroyWindow(caller_);
    SessionTest::TearDown();
  }

  void Advise(IUnknown* object) {
    CComPtr<IConnectionPointContainer> points;
    ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)), S_OK);
    for (const IID* iid : {&IID_IZadEzorirEventsEx, &IID_IZadEzorirErrorCallback, &IID_IZadEzorirStatisticsCallback,
                           &IID_IZadEzorirReconnectCallback}) {
      CComPtr<IConnectionPoint> point;
      ASSERT_EQ(points->FindConnectionPoint(*iid, &point), S_OK);
      DWORD cookie = 0;
      // The sink has several IUnknown bases, so the cast picks one of them. The same pointer goes
      // to all four connection points, although they stand for different interfaces.
      ASSERT_EQ(point->Advise(static_cast<IZadEzorirEventsEx*>(&sink_), &cookie), S_OK);
      // A cookie is valid only at the point that issued it, so the two are stored together.
      advised_.emplace_back(point, cookie);
    }
  }
  void Unadvise() {
    for (auto& [point, cookie] : advised_) point->Unadvise(cookie);
    // Emptying the list lets a test disconnect early: the call in TearDown then finds nothing to
    // do.
    advised_.clear();
  }

  // A parameter bag of a network-access favourite naming the stand-in.
  static CComPtr<IPropertyBag> Params(const std::u16string& name,
                                      const std::vector<std::pair<std::u16string, std::u16string>>& more = {}) {
    CPropertyBag2Ex* made = nullptr;
    EXPECT_EQ(CreatePropertyBag2Ex(&made), S_OK);
    CComPtr<IPropertyBag> bag;
    // Attach takes over the reference that came with the new bag. A plain assignment would add
    // another and leak the bag.
    bag.Attach(static_cast<IPropertyBag*>(made));
    Put(bag, u"zr_name", name);
    Put(bag, u"zr_CLSID_ZRHOST", kStandInClsid);
    Put(bag, u"zr_CODEBASE_ZRHOST", u"https://127.0.0.1:9/public/download/nactl.cab#version=1,0,0,1");
    for (const auto& [k, v] : more) Put(bag, k, v);
    return bag;
  }
  static void Put(IPropertyBag* bag, const std::u16string& key, const std::u16string& value) {
    CComVariant v(value.c_str());
    EXPECT_EQ(bag->Write(key.c_str(), &v), S_OK);
  }
  // Returns the value as text, converting numbers on the way. Each kind of failure has its own
  // marker, so a failed comparison shows whether the bag, the key or the conversion was missing.
  static std::string Get(IUnknown* object, const std::u16string& key) {
    CComPtr<IPropertyBag> bag;
    if (FAILED(object->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) return "<no bag>";
    CComVariant v;
    if (FAILED(bag->Read(key.c_str(), &v, nullptr))) return "<missing>";
    CComVariant text;
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return "<not text>";
    return WideToUtf8(text.bstrVal);
  }

  HRESULT Open(const std::u16string& name, IPropertyBag* bag = nullptr, RECT* rect = nullptr) {
    CComPtr<IZadEzorirEx2> ex2;
    EXPECT_EQ(api_->QueryInterface(IID_IZadEzorirEx2, reinterpret_cast<void**>(&ex2)), S_OK);
    // A bag passed in wins and the name is then ignored; the name only serves to build the default
    // bag.
    CComPtr<IPropertyBag> params = bag ? CComPtr<IPropertyBag>(bag) : Params(name);
    return ex2->OpenByParam(Text(u"VPN"), params, caller_, rect);
  }
  CComPtr<IZadEzorirEx2> Ex2() {
    CComPtr<IZadEzorirEx2> ex2;
    api_->QueryInterface(IID_IZadEzorirEx2, reinterpret_cast<void**>(&ex2));
    return ex2;
  }

  bool Saw(const std::string& line) const {
    for (const auto& l : journal_)
      if (l == line) return true;
    return false;
  }
  bool WaitFor(const std::string& line, int ms = 10000) {
    // The whole journal is searched, so a line from an earlier event ends the wait at once. Clear
    // the journal before waiting for a repetition.
    return q9test::PumpUntil([&] { return Saw(line); }, ms);
  }
  // The hosted control of the first container, as its dispatch interface.
  CComPtr<IDispatch> Control(std::size_t index = 0) {
    // Stays null if there is no container at this index or it hosts no control yet.
    CComPtr<IDispatch> d;
    if (index < self_->m_openFavorites.size() && self_->m_openFavorites[index]->hostedControl())
      self_->m_openFavorites[index]->hostedControl()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
    return d;
  }
  static CComVariant Property(IDispatch* control, const char16_t* name) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    CComVariant out;
    // A missing control or an unknown name gives an empty variant instead of a test failure, so
    // the caller has to check the type.
    if (!control || FAILED(control->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return out;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr);
    return out;
  }

  static LRESULT CallerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    auto* self = static_cast<FavoriteTest*>(GetWindowUserData(hwnd));
    // Messages can arrive during creation, before the window knows its fixture, so a null pointer
    // is passed over.
    if (self && message == WM_ENTER_MODAL_UI) self->modal_.push_back(static_cast<int>(wParam));
    return 0;
  }

  std::vector<std::string> journal_;
  // Takes the journal's address, so journal_ must be declared before it and thereby outlives it.
  q9apitest::Sink sink_{&journal_};
  std::vector<std::pair<CComPtr<IConnectionPoint>, DWORD>> advised_;
  HWND caller_ = nullptr;
  std::vector<int> modal_;
};
