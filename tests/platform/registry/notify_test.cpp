#include <thread>

#include "reg_fixture.h"
#include "win/event.h"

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

}  // namespace
