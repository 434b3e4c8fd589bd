// fuzz-deps: q9_kelphost
// The page's parameters reach the browser-hosted control from any gateway
// page: a bag of any names, types and values (read from the property-bag
// stream) loads or is refused without a crash; what it accepts keeps the
// limits (session texts of at most 256 characters, a class identifier of 36 to
// 42 characters,
// a UI address on the hosting page's server) and a second load of the same
// session never changes the first load's session, class or UI address.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HostingSite.h"
#include "ZRKelphost.h"
#include "m_wide.h"

namespace {

std::string Text(const CComBSTR& b) { return b ? std::string(Narrow(CStringW(b.m_str)).GetString()) : std::string(); }

void PrivateFolders() {
  static bool done = [] {
    char tmpl[] = "/tmp/q9fuzz-kelphost.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ::setenv("TMPDIR", tmpl, 1);
    ::setenv("Q9_REGISTRY_ROOT", tmpl, 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  PrivateFolders();
  CComPtr<IStream> in;
  if (FAILED(q9com::CreateMemoryStream(data, static_cast<ULONG>(size), &in))) return 0;
  CPropertyBag2Ex* made = nullptr;
  if (FAILED(CreatePropertyBag2Ex(&made))) std::abort();
  CComPtr<IPropertyBag2> bag;
  bag.Attach(made);
  made->Load(in);

  CComPtr<IZRKelphost> itf;
  if (FAILED(CreateKelphostControl(nullptr, IID_IZRKelphost, reinterpret_cast<void**>(&itf)))) std::abort();
  auto* control = static_cast<CZRKelphost*>(itf.get());
  CComPtr<IOleClientSite> site;
  CreateHostingSite(u"https://gateway.test/vdesk/webtop.eui", &site);
  control->SetClientSite(site);

  HRESULT hr = control->LoadProperties(bag, nullptr);
  if (FAILED(hr)) {
    if (control->PendingCount() != 0) std::abort();
  } else {
    if (control->PendingCount() != 1) std::abort();
    if (control->SessionId().Length() > 256 || control->SessionIdHash().Length() > 256) std::abort();
    // Lengths in characters (UTF-16 units), as the checks count them.
    UINT length = control->HostClsid().Length();
    if (length < 36 || length > 42) std::abort();
    std::string clsid = Text(control->HostClsid());
    if (Text(control->UiUrl()).rfind("https://gateway.test/", 0) != 0) std::abort();
    std::string session = Text(control->SessionId()), ui = Text(control->UiUrl());
    // The same bag once more, as a hand-over of the same session.
    control->LoadProperties(bag, nullptr);
    if (Text(control->SessionId()) != session || Text(control->HostClsid()) != clsid || Text(control->UiUrl()) != ui)
      std::abort();
  }
  control->SetClientSite(nullptr);
  return 0;
}
