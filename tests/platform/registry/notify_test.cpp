#include <atomic>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "reg_fixture.h"
#include "win/event.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define Q9_ALLOCATOR_HOOKS 1
// The sanitizers' runtime has it; the compiler's headers do not all declare it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
// Set by the first fork handler of a child, which is registered before any of
// the store's; cleared by one that the test registers after them.
std::atomic<bool> g_inChildHandlers{false};
std::atomic<int> g_childHandlerAllocations{0};
void CountAllocatorCall() {
  if (g_inChildHandlers.load(std::memory_order_relaxed)) g_childHandlerAllocations.fetch_add(1);
}
[[maybe_unused]] const int g_firstChildHandler =
    ::pthread_atfork(nullptr, nullptr, [] { g_inChildHandlers.store(true); });
}  // namespace
#endif

namespace {

class Notify : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 31);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", 0,
                            KEY_NOTIFY | KEY_QUERY_VALUE, &key_),
              ERROR_SUCCESS);
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    CloseHandle(event_);
    RegistryTest::TearDown();
  }
  void Arm(BOOL subtree = TRUE, DWORD filter = REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME) {
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, subtree, filter, event_, TRUE), ERROR_SUCCESS);
  }
  bool Signalled(DWORD ms) { return WaitForSingleObject(event_, ms) == WAIT_OBJECT_0; }

  HKEY key_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(Notify, AChangeInThisProcessSignalsAtOnceAndOnlyOnce) {
  Arm();
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\Other", "v", 1);  // another key
  EXPECT_FALSE(Signalled(200));
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 63);
  EXPECT_TRUE(Signalled(0));
  // One-shot: the next change needs a new call.
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 1);
  EXPECT_FALSE(Signalled(200));
  Arm();
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 2);
  EXPECT_TRUE(Signalled(0));
}

TEST_F(Notify, AChangeByAnotherProcessIsSeen) {
  Arm();
  ASSERT_EQ(Run(Q9reg() + " set HKCU 'Software\\Halbrook\\RemoteAccess\\Logging' LogLevel dword 48"), 0);
  EXPECT_TRUE(Signalled(5000));
  Arm();
  ASSERT_EQ(Run(Q9reg() + " delete HKCU 'Software\\Halbrook\\RemoteAccess\\Logging' LogLevel"), 0);
  EXPECT_TRUE(Signalled(5000));
}

TEST_F(Notify, SubtreeAndFilterDecideWhatCounts) {
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging\\Sub", "v", 1);
  Arm(FALSE);
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging\\Sub", "v", 2);
  EXPECT_FALSE(Signalled(200));
  RegCloseKey(key_);  // closing drops the watch and signals
  key_ = nullptr;
  EXPECT_TRUE(Signalled(0));

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", 0, KEY_NOTIFY, &key_),
            ERROR_SUCCESS);
  Arm(TRUE);
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging\\Sub", "v", 3);
  EXPECT_TRUE(Signalled(0));

  Arm(FALSE, REG_NOTIFY_CHANGE_NAME);
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 5);
  EXPECT_FALSE(Signalled(200));
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging\\NewSub", "v", 1);
  EXPECT_TRUE(Signalled(0));
}

TEST_F(Notify, DeletingTheKeySignals) {
  Arm();
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Halbrook"), ERROR_SUCCESS);
  EXPECT_TRUE(Signalled(0));
}

TEST_F(Notify, WithoutAsynchronousTheCallWaitsForTheChange) {
  std::thread writer([] {
    Sleep(100);
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 9);
  });
  DWORD start = GetTickCount();
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_SUCCESS);
  EXPECT_GE(GetTickCount() - start, 50u);
  writer.join();
}

TEST_F(Notify, KeyWithoutNotifyRightIsRefused) {
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
}

}  // namespace

namespace {

TEST_F(Notify, PendingChangesCanBeDeliveredOnTheCallingThread) {
  Arm();
  ASSERT_EQ(Run(Q9reg() + " set HKCU 'Software\\Halbrook\\RemoteAccess\\Logging' LogLevel dword 47"), 0);
  // The other process has finished: its change is seen without waiting.
  q9registry::DeliverPendingChanges();
  EXPECT_TRUE(Signalled(0));
}

// A child of fork may run only what is safe before an exec: another thread
// can hold the allocator's lock at the fork. Where the sanitizers' allocator
// hooks exist, every allocator call made by the child's fork handlers is
// counted, between a handler registered before the store's and one after.
TEST_F(Notify, AForkedChildStartsWithNoWatchesAndItsForkHandlersDoNotAllocate) {
  Arm();
#ifdef Q9_ALLOCATOR_HOOKS
  static bool hooked = [] {
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t) { CountAllocatorCall(); },
                                              [](const volatile void*) { CountAllocatorCall(); });
    return ::pthread_atfork(nullptr, nullptr, [] { g_inChildHandlers.store(false); }) == 0;
  }();
  ASSERT_TRUE(hooked);
  {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) ::_exit(g_childHandlerAllocations.load() == 0 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a fork handler called the allocator in the child";
  }
#endif

  pid_t p = ::fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    // The parent's watch went with the fork: this change signals nothing here.
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 5);
    bool copied = WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer lets no child of a threaded process start a thread, as a watch does.
    bool own = true;
#else
    Arm();
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 6);
    bool own = WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
#endif
    ::_exit(!copied && own ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(p, &st, 0), p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's watches were not its own";
  // The parent's watch stands: it hears the child's change as another process's.
  EXPECT_TRUE(Signalled(5000));
}

}  // namespace
