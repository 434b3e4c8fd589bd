// q9probe kelphost load: the browser-hosted control created through the object
// layer's class factory, its parameters loaded as a hosting page gives them.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "HostingSite.h"
#include "ZRKelphost.h"
#include "com/object.h"
#include "probe.h"
#include "win/codepage.h"

namespace {

int PrintLine(const char* line) {
  std::printf("log %s\n", q9probe::LogLineAfter(line, 3).c_str());
  return 0;
}

// kelphost load [--page URL] NAME=VALUE...: the trust, the state word, the
// queued dictionaries and the control's log lines; refused parameters fail.
int Load(const q9probe::Args& args) {
  std::u16string page = u"https://127.0.0.1/";
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A --page in last place has no URL to take, so it falls through to the pair check and is
    // refused for lacking an equals sign. When it is repeated, the last URL counts.
    if (args[i] == "--page" && i + 1 < args.size()) {
      page = Utf8ToWide(args[++i].c_str());
      continue;
    }
    std::size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return q9probe::Fail(87, "NAME=VALUE expected: " + args[i]);
    parameters.emplace_back(Utf8ToWide(args[i].substr(0, eq).c_str()), Utf8ToWide(args[i].substr(eq + 1).c_str()));
  }
  // Made before the control, so that lines logged during creation and loading reach PrintLine;
  // being declared ahead of the COM pointers, it also outlives their release.
  q9probe::ProbeLog log(63, &PrintLine);
  q9com::Object<q9com::ClassFactory>* factory = nullptr;
  HRESULT hr = q9com::Object<q9com::ClassFactory>::CreateInstance(&factory, &CreateKelphostControl);
  if (FAILED(hr)) return q9probe::Fail(hr, "no class factory");
  CComPtr<IClassFactory> hold(factory);
  CComPtr<IPersistPropertyBag2> control;
  hr = hold->CreateInstance(nullptr, IID_IPersistPropertyBag2, reinterpret_cast<void**>(&control));
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "cannot create the control");
  CComPtr<IOleObject> object;
  control.QueryInterface(&object);
  CComPtr<IOleClientSite> site;
  CreateHostingSite(page.c_str(), &site);
  // The site has to be in place before Load, so that the hosting page is within the control's
  // reach while it takes its parameters.
  object->SetClientSite(site);
  CPropertyBag2Ex* made = nullptr;
  hr = CreateParameterBag(parameters, &made);
  if (FAILED(hr)) return q9probe::Fail(static_cast<unsigned>(hr), "cannot make the parameter bag");
  CComPtr<IPropertyBag2> bag;
  // Attach takes over the reference that came with the new bag without adding another, so the bag
  // is released once on return.
  bag.Attach(made);
  control->Load(bag, nullptr);
  // The downcast holds only because the factory was given CreateKelphostControl; it goes through
  // the interface base so that the pointer is adjusted to the whole object.
  auto* self = static_cast<CZRKelphost*>(static_cast<IPersistPropertyBag2*>(control.get()));
  // The state is copied before the site is taken away, so the printed word and the failure check
  // below both use the value Load left. That word, not Load's return value, decides the outcome.
  DWORD state = self->State();
  std::printf("trusted %d\nstate 0x%03x\npending %zu\n", self->Trusted() ? 1 : 0, static_cast<unsigned>(state),
              self->PendingCount());
  object->SetClientSite(nullptr);
  if (state & CZRKelphost::ParametersFailed)
    return q9probe::Fail(static_cast<long>(state), "Failed to load parameters");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("kelphost load", "[--page URL] NAME=VALUE...", Load);
