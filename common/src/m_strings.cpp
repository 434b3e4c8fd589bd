#include "m_strings.h"

#include <cstdio>
#include <string>

namespace q9str {

namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == '0' || c == ' ' || c == '#'; }

}  // namespace

int PortableVsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
  // Only "%p" and the "I64"/"I32" prefixes differ from glibc; leave other formats untouched.
  bool needs = false;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (IsFlag(*p) || (*p >= '0' && *p <= '9') || *p == '.' || *p == '*') ++p;
    if (*p == 'p' || *p == 'I') {
      needs = true;
      break;
    }
    if (!*p) break;
  }
  if (!needs) return std::vsnprintf(buffer, size, format, args);
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += "%%";
      ++p;
      continue;
    }
    while (IsFlag(*p) || (*p >= '0' && *p <= '9') || *p == '.' || *p == '*') ++p;
    if (*p == 'p') {
      // Upper-case digits, zero-padded to the pointer's width, no "0x" of its own.
      out += "%016lX";
      ++p;
      continue;
    }
    out.append(start, static_cast<std::size_t>(p - start));
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      out += "ll";
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
    }
  }
  return std::vsnprintf(buffer, size, out.c_str(), args);
}

int EstimateFormatLength(const char* format, va_list argList) {
  va_list args;
  va_copy(args, argList);
  long total = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%' || *++p == '%') {
      ++total;
      continue;
    }
    long itemLen = 0;
    int width = 0;
    for (; *p; ++p) {
      if (*p == '#') total += 2;
      else if (*p != '-' && *p != '+' && *p != '0' && *p != ' ') break;
    }
    if (*p == '*') {
      width = va_arg(args, int);
      ++p;
    }
    if (width == 0) {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    if (width < 0) width = -width;
    int precision = 0;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
      if (precision < 0) precision = 0;
    }
    bool wide = false, shortSize = false, longSize = false, wide64 = false, longDouble = false;
    for (;;) {
      if (*p == 'h') shortSize = true;
      else if (*p == 'l') longSize = true;  // long is 64-bit here
      else if (*p == 'w') wide = true;
      else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
        wide64 = true;
        p += 2;
      } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
        p += 2;
      } else if (*p == 'z' || *p == 'j' || *p == 't' || *p == 'q') wide64 = true;
      else if (*p == 'L') longDouble = true;
      else if (*p != 'F' && *p != 'N') break;
      ++p;
    }
    if (!*p) break;
    switch (*p) {
      case 'c':
      case 'C':
        itemLen = 2;
        (void)va_arg(args, int);
        break;
      case 's':
      case 'S': {
        bool w = wide || *p == 'S' || longSize;
        if (w) {
          const char16_t* t = va_arg(args, const char16_t*);
          itemLen = t ? static_cast<long>(TextLength(t)) : 6;
        } else {
          const char* t = va_arg(args, const char*);
          itemLen = t ? static_cast<long>(std::strlen(t)) : 6;
        }
        if (itemLen < 1 && *p == 's') itemLen = 1;
        break;
      }
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        if (*p == 'p') (void)va_arg(args, void*);
        else if (wide64 || longSize) (void)va_arg(args, long long);
        else (void)va_arg(args, int);
        itemLen = 32;
        if (width + precision >= 32) itemLen = width + precision;
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (longDouble) (void)va_arg(args, long double);
        else (void)va_arg(args, double);
        itemLen = 128;
        if (width + precision >= 128) itemLen = width + precision;
        break;
      case 'n':
        (void)va_arg(args, int*);
        break;
      default:
        break;
    }
    if (*p == 'c' || *p == 'C' || *p == 's' || *p == 'S') {
      if (precision != 0 && precision < itemLen) itemLen = precision;
      if (width > itemLen) itemLen = width;
    }
    (void)shortSize;
    total += itemLen;
  }
  va_end(args);
  return total > 0x3FFFFFFF ? 0x3FFFFFFF : static_cast<int>(total);
}

}  // namespace q9str

namespace q9str {

void FormatVInto(CString& target, const char* format, va_list args) {
  if (!format) format = "";
  int estimate = EstimateFormatLength(format, args);
  if (estimate == 0) {
    target.Empty();
    return;
  }
  // Formatted into a new buffer, not in place: an argument may point into the target.
  CString fresh;
  fresh.AllocBuffer(estimate);
  char* buffer = const_cast<char*>(fresh.GetString());
  va_list copy;
  va_copy(copy, args);
  PortableVsnprintf(buffer, static_cast<std::size_t>(estimate) + 1, format, copy);
  va_end(copy);
  buffer[estimate] = 0;
  fresh.GetData()->nDataLength = static_cast<int>(std::strlen(buffer));
  target = std::move(fresh);
}

}  // namespace q9str

CString SFormat(const char* format, ...) {
  CString s;
  va_list args;
  va_start(args, format);
  s.FormatV(format, args);
  va_end(args);
  return s;
}

CString PointerToString(const void* pointer) {
  if (!pointer) return CString("0x00000000");
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return CString(buf);
}

template class CStringT<char>;
template class CStringT<char16_t>;

std::vector<std::string> SplitCommandLine(const char* a_pszCommandLine) {
  std::vector<std::string> args;
  if (!a_pszCommandLine) return args;
  const char* p = a_pszCommandLine;
  while (*p == ' ' || *p == '\t') ++p;
  // The program name: up to the next blank, or between quotes; no escapes.
  std::string program;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') program.push_back(*p++);
    if (*p == '"') ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') program.push_back(*p++);
  }
  args.push_back(program);
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        std::size_t n = 0;
        while (*p == '\\') {
          ++n;
          ++p;
        }
        if (*p == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++p;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {
          arg.push_back('"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.push_back(*p++);
      }
    }
    args.push_back(arg);
  }
  return args;
}
