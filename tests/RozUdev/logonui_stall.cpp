// A logon-UI entry that never answers: it neither reads its input nor watches
// the cancel event, so only the watcher's kill ends it.
#include <unistd.h>

extern "C" unsigned DllWebLogonEntryPoint(void*, void*, const char*, int) {
  for (;;) ::pause();
}
