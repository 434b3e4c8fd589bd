// q9probe kelphost send HASH NAME=VALUE...: the control's single-instance
// channel as a second control uses it: probes the session's endpoint, then
// transfers one parameter set of text values; prints both results.
#include <cstdio>
#include <memory>

#include "KelphostIfs.h"
#include "probe.h"
#include "win/codepage.h"

namespace {

// The whole parameter set is built before the client exists, so a malformed pair ends the command
// before the endpoint is contacted. A nonzero status means the call itself failed; the result is
// the other side's answer, which is printed and leaves the exit code at 0.
int Kelphost(const q9probe::Args& args) {
  const char* usage = "usage: kelphost send HASH NAME=VALUE...";
  if (args.size() < 2 || args[0] != "send") return q9probe::Fail(87, usage);
  const CStringW hash(Utf8ToWide(args[1].c_str()).c_str());
  CPropertyBag2Ex* made = nullptr;
  if (FAILED(CreatePropertyBag2Ex(&made))) return q9probe::Fail(14, "no parameter set");
  std::unique_ptr<CPropertyBag2Ex, void (*)(CPropertyBag2Ex*)> set(
      made, [](CPropertyBag2Ex* b) { static_cast<IPropertyBag*>(b)->Release(); });
  for (std::size_t i = 2; i < args.size(); ++i) {
    // The first equals sign splits the pair: A=b=c gives name A and value b=c, and A= gives an
    // empty value, while =x is refused.
    const std::size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return q9probe::Fail(87, usage);
    const std::u16string name = Utf8ToWide(args[i].substr(0, eq).c_str());
    CComVariant value(Utf8ToWide(args[i].substr(eq + 1).c_str()).c_str());
    if (FAILED(set->CPropertyBag::Write(name.c_str(), &value))) return q9probe::Fail(87, "refused: " + args[i]);
  }
  CKelphostIfsClient client(hash);
  if (!client.Valid()) return q9probe::Fail(-1, "no endpoint folder");
  std::int32_t result = 0;
  if (long status = client.CheckInstance(&result)) return q9probe::Fail(status, "RpcCheckInstance raised");
  std::printf("RpcCheckInstance %d\n", result);
  // Only the first member is filled here; the rest of the transfer goes out as its construction
  // left it.
  KelphostTransfer transfer;
  if (FAILED(SaveParameterSet(set.get(), &transfer.first))) return q9probe::Fail(-1, "the set does not save");
  if (long status = client.TransferParameters(transfer, &result))
    return q9probe::Fail(status, "RpcTransferParameters raised");
  std::printf("RpcTransferParameters %d\n", result);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("kelphost", "send HASH NAME=VALUE...", Kelphost);
