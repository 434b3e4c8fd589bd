/*
 * Translates security descriptor text into Unix permission bits and carries the result in a small
 * tagged block. GetSecurityAttributes parses the text, takes a block from LocalAlloc and hands its
 * address to the caller; SecurityDescriptorMode later reads the mode back from that address once
 * the tag matches. LocalAlloc and LocalFree work as a pair, because the caller's address lies just
 * behind a header.
 */
#include "m_sys.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

#include "m_log.h"
#include "m_paths.h"

namespace {

constexpr std::uint32_t kDescriptorMagic = 0x51395344;  // "Q9SD"

// The block a descriptor pointer refers to. The tag comes first so that SecurityDescriptorMode can
// turn away a block of another kind before using its mode.
struct Descriptor {
  std::uint32_t magic;
  mode_t mode;
};

// Header in front of every LocalAlloc block, so LocalFree can clear it.
struct LocalHeader {
  std::size_t size;
  // With 8-byte sizes this brings the header to 16 bytes, so the address behind it keeps the
  // alignment malloc gives.
  std::size_t pad;
};

// Folds the rights of one entry into a single read-write-execute digit, or -1 for an unknown
// letter pair. "GRGW" gives 5 | 2 = 7, and "0x3" gives 4 | 2 = 6.
mode_t RightsToBits(const std::string& rights) {
  if (rights.empty()) return 0;
  if (rights.size() > 2 && rights[0] == '0' && (rights[1] == 'x' || rights[1] == 'X')) {
    unsigned long mask = std::strtoul(rights.c_str(), nullptr, 16);
    mode_t bits = 0;
    if (mask & (GENERIC_READ | GENERIC_ALL | 0x1u)) bits |= 4;    // FILE_READ_DATA
    if (mask & (GENERIC_WRITE | GENERIC_ALL | 0x2u)) bits |= 2;   // FILE_WRITE_DATA
    if (mask & (GENERIC_EXECUTE | GENERIC_ALL | 0x20u)) bits |= 1;  // FILE_EXECUTE
    return bits;
  }
  mode_t bits = 0;
  for (std::size_t i = 0; i + 1 < rights.size(); i += 2) {
    std::string r = rights.substr(i, 2);
    if (r == "GA" || r == "FA" || r == "KA") bits |= 7;
    else if (r == "GR" || r == "FR" || r == "KR") bits |= 5;  // reading a folder includes passing through it
    else if (r == "GW" || r == "FW" || r == "KW") bits |= 2;
    else if (r == "GX" || r == "FX" || r == "KX") bits |= 1;
    else if (r == "RC" || r == "SD" || r == "WD" || r == "WO" || r == "CC" || r == "DC" || r == "LC" || r == "SW" ||
             r == "RP" || r == "WP" || r == "DT" || r == "LO" || r == "CR")
      ;  // rights without a permission bit here
    else
      return static_cast<mode_t>(-1);
  }
  return bits;
}

// The permission bits a descriptor text grants; false for a text that cannot be read.
bool ParseSddl(const std::string& text, mode_t& mode) {
  std::size_t d = text.find("D:");
  if (d == std::string::npos) {
    mode = 0777;  // no access list: everybody may do everything
    return true;
  }
  // Steps over list flags such as "P" or "AI" up to the first entry, and stops at an 'S' because
  // that letter opens the audit part.
  std::size_t pos = d + 2;
  while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos])) && text[pos] != 'S') ++pos;
  // Grants and denials are collected apart and combined after the loop, so the order of the
  // entries does not change the result.
  mode_t owner = 0, others = 0, ownerDeny = 0, othersDeny = 0;
  while (pos < text.size() && text[pos] == '(') {
    std::size_t close = text.find(')', pos);
    if (close == std::string::npos) return false;
    std::string ace = text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    std::string fields[6];
    std::size_t start = 0;
    // The first five fields must each end in a semicolon; the sixth, the account, takes what is
    // left.
    for (int f = 0; f < 6; ++f) {
      std::size_t semi = ace.find(';', start);
      if (f < 5 && semi == std::string::npos) return false;
      fields[f] = ace.substr(start, f < 5 ? semi - start : std::string::npos);
      start = semi + 1;
    }
    mode_t bits = RightsToBits(fields[2]);
    if (bits == static_cast<mode_t>(-1)) return false;
    const std::string& type = fields[0];
    const std::string& sid = fields[5];
    bool allow = type == "A" || type == "OA";
    bool deny = type == "D" || type == "OD";
    if (!allow && !deny) return false;
    mode_t* slot = nullptr;
    if (sid == "OW" || sid == "CO" || sid == "PS") slot = allow ? &owner : &ownerDeny;
    else if (sid == "WD" || sid == "AU" || sid == "BU" || sid == "IU") slot = allow ? &others : &othersDeny;
    else if (sid == "SY" || sid == "BA" || sid == "LS" || sid == "NS" || sid == "CG" ||
             sid.rfind("S-1-", 0) == 0)
      slot = nullptr;  // served without permission bits (root), or no one this system knows
    else
      return false;
    if (slot) *slot |= bits;
  }
  if (pos < text.size() && text[pos] != 'S') return false;
  // Everybody else's rights are also the owner's.
  owner |= others;
  // Denials come after the merge above, so a denial for the owner also removes rights that reached
  // the owner through everybody.
  owner &= ~ownerDeny;
  others &= ~othersDeny;
  // Group and others share one digit: "D:(A;;GA;;;OW)(A;;GR;;;WD)" gives owner 7 and others 5,
  // thus 0755.
  mode = static_cast<mode_t>((owner << 6) | (others << 3) | others);
  return true;
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  auto* h = static_cast<LocalHeader*>((flags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(LocalHeader) + bytes)
                                                               : std::malloc(sizeof(LocalHeader) + bytes));
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  h->size = bytes;
  return h + 1;
}

// Takes only addresses that came from LocalAlloc, as it steps back one header to find the start of
// the real allocation. Null is accepted and does nothing.
HLOCAL LocalFree(HLOCAL block) {
  if (!block) return nullptr;
  LocalHeader* h = static_cast<LocalHeader*>(block) - 1;
  std::free(h);
  return nullptr;
}

BOOL q9sys::CloseLibrary(void* module) { return module && ::dlclose(module) == 0; }


// Both outputs are optional and receive the same block, so it must be freed only once. On failure
// neither descriptor pointer is written, though the length and inherit fields are already set.
HRESULT GetSecurityAttributes(const char* sddl, SECURITY_ATTRIBUTES* attributes, void** descriptor) {
  if (attributes) {
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->bInheritHandle = FALSE;
  }
  mode_t mode = 0;
  if (!sddl || !ParseSddl(sddl, mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    Q9LOG_ERRORF("GetSecurityAttributes", "Unable to Get security descriptor for the temporary folder (error: %1)",
                 SGetErrorText(GetLastError()));
    return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  }
  auto* d = static_cast<Descriptor*>(LocalAlloc(LPTR, sizeof(Descriptor)));
  // LocalAlloc has already set the last error here.
  if (!d) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  d->magic = kDescriptorMagic;
  d->mode = mode;
  if (attributes) attributes->lpSecurityDescriptor = d;
  if (descriptor) *descriptor = d;
  return S_OK;
}

// The mode pointer may be null when the caller only wants to know whether this is a descriptor of
// ours.
bool SecurityDescriptorMode(const void* descriptor, mode_t* mode) {
  const auto* d = static_cast<const Descriptor*>(descriptor);
  if (!d || d->magic != kDescriptorMagic) return false;
  if (mode) *mode = d->mode;
  return true;
}
