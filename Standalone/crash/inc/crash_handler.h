// Crash handling: one process-wide filter for the faults that nothing
// handles. SetUnhandledExceptionFilter installs a signal handler for SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT (on an alternate stack, so that a stack
// overflow is caught as well) that turns the signal into the exception record
// of the original system (code, address, access kind) and calls the filter.
// SEH_Filter writes a dump file of its own into the temporary folder and one
// error line into the log, then the signal's default action ends the process
// as it would have without the filter.
//
// Everything the handler does is async-signal-safe: no allocation, no lock
// but atomic flags, no stdio; the log line is formatted by hand and appended
// with one write. What it needs (the temporary folder, the log file and its
// module name, the local time's offset) is taken when the filter is installed.
//
// The dump ("Q9CORE-<local date>-<local time>-<ms>-<pid>-<tid>-<address>.dmp",
// made with O_CREAT|O_EXCL, mode 0600) is a sequence of sections, each a
// 4-byte tag, a 32-bit length and the bytes, after the 8-byte magic "Q9DUMP\0\1":
//   "INFO" signal, signal code, exception code, exception address, data
//          address, access kind, process id, thread id, time (Unix ms)
//   "REGS" the machine context of the faulting thread as the kernel gave it
//   "MAPS" the process's memory map (/proc/self/maps)
//   "STCK" the stack's address, then the raw stack from the stack pointer
//          up (at most 64 KiB, never past the end of its mapping)
#pragma once

#include <cstddef>

#include "m_strings.h"
#include "win/types.h"

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The record and the machine context (a ucontext_t) of the faulting thread;
// the signal's information rides along for the dump.
struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  void* ContextRecord;
  void* SignalInfo;  // siginfo_t, may be null
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

// Exception codes of the original system that the signals map to.
constexpr DWORD STATUS_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD STATUS_BREAKPOINT = 0x80000003;
constexpr DWORD STATUS_SINGLE_STEP = 0x80000004;
constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD STATUS_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD STATUS_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD STATUS_FLOAT_OVERFLOW = 0xC0000091;
constexpr DWORD STATUS_FLOAT_UNDERFLOW = 0xC0000093;
constexpr DWORD STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD STATUS_INTEGER_OVERFLOW = 0xC0000095;
constexpr DWORD STATUS_PRIVILEGED_INSTRUCTION = 0xC0000096;
constexpr DWORD STATUS_STACK_OVERFLOW = 0xC00000FD;
// What abort() reports: not in the table of texts.
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015;

// Installs the filter behind the signal handler (null: the handler only
// ends the process as the default action would); answers the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Writes the dump and the log line; always EXCEPTION_CONTINUE_SEARCH.
LONG SEH_Filter(EXCEPTION_POINTERS* pointers);
// Writes the dump, unless another thread is writing one now.
void WriteCrashDump(EXCEPTION_POINTERS* pointers);
// Clears the dump-in-progress flag, then closes the dump file when it is open.
void ReleaseDumpResources(volatile int* inProgress, int dumpFile);

// The description of the record's code ("Unknown exception" for a null record).
CString ExceptionCodeText(const EXCEPTION_RECORD* record);
// The same into a buffer, async-signal-safe; the length written (cut to fit, terminated).
std::size_t FormatExceptionCodeText(const EXCEPTION_RECORD* record, char* out, std::size_t size);
