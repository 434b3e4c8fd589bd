// The child side of the logon data exchange, as a logon-UI process runs it:
// started with the logon data section and the two events inherited, it finds
// the section through the handle section named after its own process id,
// prints what it read (one "field=value" line each), and answers:
//   error CODE TEXT   an error output, then the auth-complete event
//   success           a success output with credentials and the cookies of
//                     its own store for the URLs given after it
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SharedLogonData.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

void Print(const char* name, const std::u16string& value) { std::printf("%s=%s\n", name, WideToUtf8(value.c_str()).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  SharedHandleData handles(static_cast<DWORD>(::getpid()));
  int section = -1;
  if (handles.OpenSection() || handles.GetInputData(&section)) return 3;
  handles.Close();
  SharedLogonData data;
  SharedLogonData::ChildInput in;
  if (data.OpenSection(section) || data.GetInputData(&in) || data.GetProxyInputData(&in) ||
      data.GetClientCertInputData(&in))
    return 4;
  Print("server", in.serverUrl);
  Print("user", in.userName);
  Print("password", in.password);
  Print("domain", in.logonDomain);
  Print("token", in.oauthToken);
  Print("client", in.clientType);
  Print("proxy", in.proxyHost + u":" + Utf8ToWide(std::to_string(in.proxyPort).c_str()) + u":" + in.proxyUser + u":" +
                     in.proxyDomain + u":" + in.proxyPassword);
  Print("cert", in.clientCertHash);
  std::printf("numbers=%u %d %d %d %lld %lld\n", static_cast<unsigned>(in.logonFlags), in.ssl, in.savePassword,
              in.silent, static_cast<long long>(in.ownerWindow), static_cast<long long>(in.browserWindow));
  std::printf("cookies=%zu\n", in.cookies.size());
  std::fflush(stdout);
  std::string mode = argv[1];
  if (mode == "error" && argc >= 4) {
    if (data.SetOutputErrorData(static_cast<HRESULT>(std::strtoul(argv[2], nullptr, 0)), Utf8ToWide(argv[3]).c_str()))
      return 5;
    std::uint64_t one = 1;
    if (::write(in.authCompleteEvent, &one, sizeof one) != sizeof one) return 6;
    // The parent ends the run with the cancel event.
    std::uint64_t got = 0;
    if (::read(in.cancelEvent, &got, sizeof got) != sizeof got) return 7;
    return 0;
  }
  if (mode == "success") {
    SharedLogonData::Output out;
    out.sessionId = u"0123456789abcdef0123456789abcdef";
    out.url = u"https://gw.test";
    out.userAgent = "child agent";
    out.credentials = true;
    out.userName = u"typed";
    out.password = u"typed secret";
    out.logonDomain = u"realm";
    out.savePassword = TRUE;
    // The pages' session cookie, in this process's store only.
    for (int i = 2; i < argc; ++i) {
      out.cookieUrls.insert(Utf8ToWide(argv[i]));
      if (!InternetSetCookieA(argv[i], nullptr, "Q9_ST=1z900z0z1z36000; path=/")) return 10;
    }
    return data.SetOutputData(out) ? 8 : 0;
  }
  return 9;
}
