// q9probe sigcheck | cab | inf: the installer's signature, cabinet and .inf readers.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cabinet/fdi.h"
#include "cabinstaller.h"
#include "certinfo.h"
#include "crypt/wintrust.h"
#include "probe.h"

namespace {

// Reading the signer's details and verifying the signature are independent: a file whose details
// can't be read still gets its result line. The command returns 0 whatever the verdict, so a
// caller has to read the printed code.
int SigCheck(const q9probe::Args& a) {
  if (a.size() != 1) return q9probe::Fail(87, "usage: sigcheck FILE");
  CCertInfo info;
  BOOL read = info.ProcessFile(a[0].c_str());
  LONG trust = q9crypt::VerifyFileSignature(a[0], -1);
  if (read) {
    std::printf("signer: %s\n", info.GetSignerName().GetString());
    std::printf("issuer: %s\n", info.GetIssuerName().GetString());
    std::string serial;
    // The serial number is stored least significant byte first, so it is walked from the end:
    // bytes 34 12 print as 1234. The unsigned index stays one above the byte it reads, which lets
    // the loop stop at 0 and skip an empty serial.
    for (DWORD i = info.SignerInfo().cbSerialNumber; i > 0; --i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", info.SignerInfo().pbSerialNumber[i - 1]);
      serial += b;
    }
    std::printf("serial: %s\n", serial.c_str());
    const auto& t = info.TimeStamp();
    if (t.wYear)
      std::printf("signing time: %04u-%02u-%02u %02u:%02u:%02u\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    else
      std::printf("signing time: none\n");
  }
  std::printf("result: 0x%08X\n", static_cast<unsigned>(trust));
  return 0;
}

struct Listing {
  int files = 0;
};

// FDICopy calls this for each notification; pv is the Listing handed over as its last argument.
// Only the copy-file notification prints a line, and its 0 tells FDI to pass over that file's
// data.
q9cab::INT_PTR ListNotify(q9cab::FDINOTIFICATIONTYPE type, q9cab::FDINOTIFICATION* n) {
  if (type == q9cab::fdintCOPY_FILE) {
    std::printf("%s\t%ld\t0x%02X\n", n->psz1, n->cb, n->attribs);
    ++static_cast<Listing*>(n->pv)->files;
  }
  return 0;  // list only: every file is skipped
}

int Cab(const q9probe::Args& a) {
  if (a.size() < 2 || (a[0] != "list" && a[0] != "extract")) return q9probe::Fail(87, "usage: cab list|extract CAB [DIR]");
  namespace fs = std::filesystem;
  if (a[0] == "list") {
    q9cab::ERF erf{};
    q9cab::HFDI ctx = q9cab::FDICreate(UCABInstaller::alloc_function, UCABInstaller::free_function,
                                       UCABInstaller::open_function, UCABInstaller::read_function,
                                       UCABInstaller::write_function, UCABInstaller::close_function,
                                       UCABInstaller::seek_function, q9cab::cpu80386, &erf);
    if (!ctx) return q9probe::Fail(8, "FDICreate failed");
    fs::path p = fs::absolute(a[1]);
    // FDI takes the cabinet's name and folder apart and joins them as they are, hence the added
    // slash: /tmp/a.cab becomes "a.cab" and "/tmp/".
    std::string name = p.filename().string(), folder = p.parent_path().string() + "/";
    Listing l;
    BOOL ok = q9cab::FDICopy(ctx, name.data(), folder.data(), 0, ListNotify, nullptr, &l);
    // The context is released before the outcome is looked at, so both paths free it; erf is a
    // local of this block and stays readable for the message.
    q9cab::FDIDestroy(ctx);
    if (!ok) return q9probe::Fail(erf.erfOper, "not a readable cabinet");
    return 0;
  }
  std::string cab = a[1];
  std::string copy;
  if (a.size() > 2) {
    // Extraction goes into the cabinet's folder: a copy is placed in DIR.
    fs::create_directories(a[2]);
    copy = (fs::path(a[2]) / fs::path(a[1]).filename()).string();
    std::error_code ec;
    fs::copy_file(a[1], copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return q9probe::Fail(ec.value(), ec.message());
    cab = copy;
  }
  UCABInstaller installer;
  int rc = installer.ExtractCAB(fs::absolute(cab).string().c_str());
  // The name is set only when DIR was given, so without DIR the caller's own cabinet stays in
  // place.
  if (!copy.empty()) fs::remove(copy);
  std::printf("result: %d\n", rc);
  return rc == 0 ? 0 : 1;
}

int Inf(const q9probe::Args& a) {
  if (a.size() < 2 || a.size() > 4) return q9probe::Fail(87, "usage: inf FILE SECTION [OS] [LANG]");
  const char* os = a.size() > 2 ? a[2].c_str() : "";
  const char* lang = a.size() > 3 ? a[3].c_str() : "";
  InfPairList pairs;
  // The section goes before the file here, the reverse of the command line. The heading below is
  // chosen with the same four values, so the two calls must be changed together.
  int rc = UCABInstaller::GetInfSection(&pairs, a[1].c_str(), a[0].c_str(), os, lang);
  if (rc != 0) return q9probe::Fail(rc, "GetInfSection failed");
  std::printf("[%s]\n", UCABInstaller::ChooseSectionVariant(a[1].c_str(), a[0].c_str(), os, lang).GetString());
  for (const auto& [k, v] : pairs) std::printf("%s = %s\n", k.GetString(), v.GetString());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("sigcheck", "FILE", SigCheck);
Q9PROBE_COMMAND("cab", "list|extract CAB [DIR]", Cab);
Q9PROBE_COMMAND("inf", "FILE SECTION [OS] [LANG]", Inf);
