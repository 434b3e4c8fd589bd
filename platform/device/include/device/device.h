// Devices of outside drivers, opened by their classic names ("\\.\NAME") and
// driven with control calls.
//
// A device is a Unix socket that its driver listens on: the machine value
// NAME under "SOFTWARE\Halbrook\RemoteAccess\Devices" holds its path; without
// one the device does not exist (ERROR_FILE_NOT_FOUND). A control call is one
// message, {code, length, bytes} (32-bit little-endian numbers, then the input
// bytes), answered by one 32-bit little-endian status (0: success, else the
// error). A handle is one connection; CloseHandle (win/event.h) closes it.
#pragma once

#include "win/types.h"

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD ERROR_GEN_FAILURE = 31;

// Opens "\\.\NAME"; INVALID_HANDLE_VALUE with the last error set on failure.
// Other names, and creation dispositions other than OPEN_EXISTING, are refused.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);

// One control call, synchronous (overlapped must be null); output bytes are
// not supported (outSize must be 0). TRUE on status 0; FALSE with the last
// error set to the driver's status, or to the error of the connection.
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, void* overlapped);

namespace q9device {
// The bound of one control call, sending and answer, in milliseconds: below
// the waits of the callers' stops (the relay's worker waits 5 s), so that a
// driver that does not answer never holds a stop. A call that runs out ends
// the handle's connection, so the calls after it fail at once.
constexpr int kAnswerTimeoutMs = 2000;
// The largest input of one control call.
constexpr DWORD kMaxInput = 65536;
}  // namespace q9device
