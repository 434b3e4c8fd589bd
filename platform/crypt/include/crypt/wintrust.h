// Trust verification of signed files in the shape of the system's generic
// verify action: cabinets carry a real Authenticode signature in their reserve
// area; programs and libraries a detached CMS signature in FILE.p7s.
// Results are the classic trust numbers.
#pragma once

#include <functional>
#include <string>

#include "crypt/wincrypt.h"

namespace q9crypt {

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0xaac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  const char16_t* pcwszFilePath;
  HANDLE hFile;  // a file descriptor cast to HANDLE, or null / INVALID_HANDLE_VALUE
  const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  char16_t* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
};

constexpr DWORD WTD_UI_ALL = 1;
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_UI_NOBAD = 3;
constexpr DWORD WTD_UI_NOGOOD = 4;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_SAFER_FLAG = 0x100;

constexpr LONG NTE_BAD_SIGNATURE = static_cast<LONG>(0x80090006u);
constexpr LONG CRYPT_E_FILE_ERROR_HR = static_cast<LONG>(0x80092003u);

// Verifies the file named by pWVTData->pFile. With dwUIChoice WTD_UI_ALL or
// WTD_UI_NOBAD and a window other than INVALID_HANDLE_VALUE, a signature that
// verifies is put to the user through the trust prompt (below); the user's
// "no", or no prompt to ask, answers TRUST_E_SUBJECT_NOT_TRUSTED.
LONG WinVerifyTrust(HWND hwnd, const GUID* pgActionID, void* pWVTData);

// What the trust prompt shows.
struct TrustPromptInfo {
  std::string file;
  std::string signer;   // simple display name of the signer
  std::string issuer;
  std::string program;  // program name the signer attached, may be empty
};
// The dialog of an interactive check: answers true when the user accepts.
// The GUI installs one; tests script it. Not thread-safe to change while a
// check runs.
using TrustPrompt = std::function<bool(HWND owner, const TrustPromptInfo& info)>;
void SetTrustPrompt(TrustPrompt prompt);

// The verification itself, without user interface: 0 or a trust number.
// Fills the signer's names when the signature could be read.
LONG VerifyFileSignature(const std::string& path, int fd, TrustPromptInfo* info = nullptr);

}  // namespace q9crypt
