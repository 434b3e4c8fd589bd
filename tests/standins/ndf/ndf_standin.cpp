// The network diagnostics library's stand-in: the four entries the client
// looks up, with results a test scripts through the environment, and a
// record of the calls:
//   Q9_NDF_STANDIN_LOG      a file; each call appends a line: "create URL",
//                           "execute OWNER" (the owner as a number), "close"
//   Q9_NDF_STANDIN_CREATE   the result of NdfCreateWebIncident (decimal or 0x..)
//   Q9_NDF_STANDIN_EXECUTE  the result of NdfExecuteDiagnosis
// Built twice: complete, and (Q9_NDF_STANDIN_PARTIAL) without NdfExecuteDiagnosis.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using HRESULT = std::int32_t;

void Record(const std::string& line) {
  const char* path = std::getenv("Q9_NDF_STANDIN_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

HRESULT Scripted(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<HRESULT>(std::strtoul(v, nullptr, 0)) : 0;
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) {
    char32_t c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int g_incident = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT NdfCreateWebIncident(const char16_t* url, void** handle) {
  Record("create " + Utf8(url));
  HRESULT hr = Scripted("Q9_NDF_STANDIN_CREATE");
  *handle = hr < 0 ? nullptr : &g_incident;
  return hr;
}

__attribute__((visibility("default"))) HRESULT NdfCreateConnectivityIncident(void** handle) {
  Record("connectivity");
  *handle = &g_incident;
  return 0;
}

#ifndef Q9_NDF_STANDIN_PARTIAL
__attribute__((visibility("default"))) HRESULT NdfExecuteDiagnosis(void* handle, void* owner) {
  Record((handle == &g_incident ? "execute " : "execute-unknown ") +
         std::to_string(reinterpret_cast<std::uintptr_t>(owner)));
  return Scripted("Q9_NDF_STANDIN_EXECUTE");
}
#endif

__attribute__((visibility("default"))) HRESULT NdfCloseIncident(void* handle) {
  Record(handle == &g_incident ? "close" : "close-unknown");
  return 0;
}
}
