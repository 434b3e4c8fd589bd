// Client of the installer service and of the user-mode installer processes:
// hand a package over, name the window for their dialogs, ask their version.
//
// The installers listen on sequenced-packet local sockets, so every write of
// the client arrives as one message, as on a message pipe. A socket's path is
// derived from the installer's pipe name: its last part, in the pipe folder.
//   service and high-integrity process: the machine setting "InstallerPipeFolder"
//     under SOFTWARE\Halbrook\RemoteAccess (default /run/q9)
//   medium-integrity process (runs as the user): $XDG_RUNTIME_DIR/q9, else the
//     user's temporary folder
// Before a byte is sent the client checks who listens: the socket must lie in
// a folder that only root can write (for the medium-integrity process: only
// root or the user), and the peer must run as root or as the installer
// service's account (machine setting "InstallerServiceAccount", default
// "q9installer"); the medium-integrity process may also run as the user.
// Anything else is refused with ERROR_ACCESS_DENIED before anything is written.
#pragma once

#include <atomic>
#include <cstdint>

#include "m_strings.h"
#include "m_sync.h"
#include "win/types.h"

// Which installer: 0 the service, 1 the high-integrity process, 2 the medium-integrity one.
using ServiceType = int;
constexpr ServiceType kInstallerService = 0;
constexpr ServiceType kInstallerAppHigh = 1;
constexpr ServiceType kInstallerAppMedium = 2;

// The protocol. Integers are 32-bit little-endian, no padding.
constexpr std::uint32_t kSrvMagic = 0x5545AABB;
constexpr std::uint32_t kSrvCmdInstall = 2;
constexpr std::uint32_t kSrvCmdGetVersion = 3;
constexpr std::uint32_t kSrvCmdResponse = 4;
constexpr std::uint32_t kSrvCmdSetUIWindow = 5;
constexpr std::uint32_t kSrvHeaderSize = 12;
constexpr std::uint32_t kSrvNameUnits = 260;
constexpr std::uint32_t kSrvInstallHeaderSize = kSrvHeaderSize + kSrvNameUnits * 2;  // 532
constexpr std::uint32_t kSrvResponseSize = 20;
constexpr std::uint32_t kSrvChunkSize = 16384;
constexpr ULONGLONG kSrvMaxPackageSize = 0xC800000;  // 209715200

#pragma pack(push, 1)
struct SrvMessageHeader {
  std::uint32_t magic;
  std::uint32_t length;
  std::uint32_t command;
};
struct SrvInstallRequest {
  SrvMessageHeader header;
  char16_t fileName[kSrvNameUnits];
};
struct SrvResponse {
  SrvMessageHeader header;
  std::uint32_t result1;
  std::uint32_t result2;
};
#pragma pack(pop)
static_assert(sizeof(SrvInstallRequest) == kSrvInstallHeaderSize);
static_assert(sizeof(SrvResponse) == kSrvResponseSize);

// Installation results (word 1 of the reply to an install request).
constexpr int kSrvResultInstalled = 0;
constexpr int kSrvResultSelfUpdate = 2;
constexpr int kSrvResultReboot = 3;
constexpr int kSrvResultDependency = 0x10000000;

// "\\.\pipe\Q9_INSTALLER_SERVICE_PIPE" and its two twins; empty for other types.
CString GetInstallerPipeName(ServiceType a_nType);
// The socket that stands for the pipe; empty for other types.
CString GetInstallerSocketPath(ServiceType a_nType);

// Sends the package; word 1 of the reply, or -1 when the transaction failed.
int srvInstallControl(const char* a_pszPath, ServiceType a_nType);
// 0 when the installer acknowledged, -1 otherwise.
int srvSetUIWindow(HWND a_hWnd, ServiceType a_nType);
// (word 1 << 32) | word 2 of the reply; 0 without a valid answer. The time-out
// bounds the wait for a free instance; 0xFFFFFFFF waits without limit.
ULONGLONG srvGetServiceVersion(DWORD a_nTimeoutMs, ServiceType a_nType);

// A stop for the calling thread's installer calls: while the flag is non-zero
// their waits (for a free instance, for a reply) end with ERROR_CANCELLED and
// the call fails as a failed transaction. Null removes it. The updater's
// worker points it at its stop request, so a stop never waits for an
// installer that does not answer.
void SetInstallerCallStopFlag(const std::atomic<int>* a_pFlag);

// Holds the suite's elevation mutex for its lifetime; throws UException 258
// ("IsAcquired failed") when it cannot be had within 180 seconds.
class UAutoMutex : public UMutex {
 public:
  UAutoMutex();
  ~UAutoMutex() override = default;
  UAutoMutex(const UAutoMutex&) = delete;
  UAutoMutex& operator=(const UAutoMutex&) = delete;

  static constexpr DWORD kWaitMs = 180000;
};
