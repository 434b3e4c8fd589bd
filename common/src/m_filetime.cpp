/*
 * Reads and sets the creation and last-write times of an open descriptor, in 100 ns ticks since
 * 1601. Linux has no call that sets a birth time, so SetFileCreationTime keeps the value in an
 * extended attribute, and GetFileCreationTime looks there before it asks statx. A failed call
 * returns false with the last error taken from errno.
 */
#include "m_filetime.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "m_io.h"

namespace {

constexpr long long kSecondsFrom1601To1970 = 11644473600LL;

unsigned long long Value(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME FromValue(unsigned long long v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// A time before 1601 has no FILETIME: it reads as 0.
FILETIME Convert(long long seconds, long nanoseconds) {
  // ToFileTime adds the 1601 offset in unsigned arithmetic, so an earlier time would wrap to a
  // huge tick count.
  if (seconds < -kSecondsFrom1601To1970) return FILETIME{0, 0};
  return ToFileTime(timespec{static_cast<time_t>(seconds), nanoseconds});
}

}  // namespace

bool GetFileCreationTime(int a_fd, FILETIME* a_pTime) {
  unsigned char kept[8];
  // A missing attribute, or one that is not exactly 8 bytes long, falls through to the file
  // system's own time.
  if (::fgetxattr(a_fd, kCreationTimeAttribute, kept, sizeof kept) == static_cast<ssize_t>(sizeof kept)) {
    unsigned long long v = 0;
    // Lowest byte first, as SetFileCreationTime stores it, whatever the machine's byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | kept[i];
    *a_pTime = FromValue(v);
    return true;
  }
  struct statx st {};
  if (::statx(a_fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Without a reported birth time the inode's change time stands in.
  const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  *a_pTime = Convert(t.tv_sec, static_cast<long>(t.tv_nsec));
  return true;
}

bool GetFileLastWriteTime(int a_fd, FILETIME* a_pTime) {
  struct stat st {};
  if (::fstat(a_fd, &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *a_pTime = Convert(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

bool SetFileCreationTime(int a_fd, const FILETIME& a_time) {
  unsigned long long v = Value(a_time);
  unsigned char kept[8];
  for (int i = 0; i < 8; ++i) kept[i] = static_cast<unsigned char>(v >> (8 * i));
  if (::fsetxattr(a_fd, kCreationTimeAttribute, kept, sizeof kept, 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool SetFileLastWriteTime(int a_fd, const FILETIME& a_time) {
  unsigned long long v = Value(a_time);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Signed before the subtraction, so a time before 1970 comes out negative: v =
  // 116444735990000000 gives 11644473599 - 11644473600 = -1.
  times[1].tv_sec = static_cast<time_t>(static_cast<long long>(v / 10000000ULL) - kSecondsFrom1601To1970);
  times[1].tv_nsec = static_cast<long>((v % 10000000ULL) * 100);
  if (::futimens(a_fd, times) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

FILETIME GetSystemTimeAsFileTime() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ToFileTime(now);
}
