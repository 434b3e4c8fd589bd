// The installer session's property table as the custom actions read it: the
// size query with an empty buffer, the read, cut values, missing properties,
// closed and unknown handles.
#include <gtest/gtest.h>

#include <string>

#include "msi/session.h"

using q9msi::Session;

// Drives MsiGetPropertyA and MsiSetPropertyA against Session objects built from literal property
// lists, so a test owns its table and its handle. The length argument goes in as the buffer's
// room, terminator included, and comes back as the value's length without it. Handles resolve only
// while their Session lives.
TEST(MsiSession, SizeQueryThenReadAsTheActionsDo) {
  Session s(q9msi::PropertyList{{"CustomActionData", "/pkg/a.cab|5"}});
  char empty[1] = {'x'};
  DWORD chars = 0;
  EXPECT_EQ(MsiGetPropertyA(s.handle(), "CustomActionData", empty, &chars), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 12u);
  EXPECT_EQ(empty[0], 'x');  // a room of 0 is not written
  // The count leaves out the terminator, so the caller allocates and passes one more: 12
  // characters need a room of 13.
  std::string buffer(chars + 1, '?');
  DWORD room = chars + 1;
  EXPECT_EQ(MsiGetPropertyA(s.handle(), "CustomActionData", buffer.data(), &room), ERROR_SUCCESS);
  EXPECT_EQ(room, 12u);
  EXPECT_STREQ(buffer.c_str(), "/pkg/a.cab|5");
}

TEST(MsiSession, ValuesThatDoNotFitAndMissingProperties) {
  Session s(q9msi::PropertyList{{"P", "abcdef"}});
  struct Case {
    const char* name;
    DWORD room;
    UINT result;
    DWORD length;
    const char* text;
  } cases[] = {
      {"P", 6, ERROR_MORE_DATA, 6, "abcde"},  // no room for the terminator
      {"P", 3, ERROR_MORE_DATA, 6, "ab"},
      {"P", 7, ERROR_SUCCESS, 6, "abcdef"},
      {"p", 0, ERROR_MORE_DATA, 0, ""},  // names are case-sensitive: missing reads as empty
      {"Missing", 1, ERROR_SUCCESS, 0, ""},
  };
  for (const Case& c : cases) {
    // Zeroed for each row, so the row with room 0, where nothing is written, still compares equal
    // to an empty string.
    char buffer[16] = {};
    DWORD room = c.room;
    EXPECT_EQ(MsiGetPropertyA(s.handle(), c.name, buffer, &room), c.result) << c.name << " " << c.room;
    EXPECT_EQ(room, c.length) << c.name << " " << c.room;
    EXPECT_STREQ(buffer, c.text) << c.name << " " << c.room;
  }
  // A null buffer with a length pointer is a plain size query: it succeeds and replaces the 99
  // with 6. A real buffer with room 0 reports more data instead.
  DWORD length = 99;
  EXPECT_EQ(MsiGetPropertyA(s.handle(), "P", nullptr, &length), ERROR_SUCCESS);
  EXPECT_EQ(length, 6u);
  char buffer[4];
  EXPECT_EQ(MsiGetPropertyA(s.handle(), "P", buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiGetPropertyA(s.handle(), nullptr, nullptr, &length), ERROR_INVALID_PARAMETER);
}

TEST(MsiSession, SetRemoveAndTheChangesInOrder) {
  Session s(q9msi::PropertyList{{"Given", "1"}});
  EXPECT_EQ(MsiSetPropertyA(s.handle(), "ARM64", "1"), ERROR_SUCCESS);
  EXPECT_EQ(MsiSetPropertyA(s.handle(), "Given", nullptr), ERROR_SUCCESS);
  EXPECT_EQ(MsiSetPropertyA(s.handle(), "ARM64", "2"), ERROR_SUCCESS);
  EXPECT_EQ(s.Get("ARM64"), "2");
  EXPECT_EQ(s.Get("Given"), "");
  // One entry per property with its last value: ARM64 was set to 1 and then 2 but is listed once,
  // still ahead of Given, and the removed property shows as empty.
  EXPECT_EQ(s.Changes(), (q9msi::PropertyList{{"ARM64", "2"}, {"Given", ""}}));
  EXPECT_EQ(MsiSetPropertyA(s.handle(), "", "x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MsiSetPropertyA(s.handle(), nullptr, "x"), ERROR_INVALID_PARAMETER);
}

TEST(MsiSession, ClosedAndUnknownHandlesAreInvalid) {
  MSIHANDLE closed = 0;
  {
    Session s(q9msi::PropertyList{{"P", "v"}});
    closed = s.handle();
  }
  Session other;
  EXPECT_NE(other.handle(), closed);  // never reused
  char buffer[4];
  DWORD room = 0;
  // Three kinds of invalid handle: one whose session has ended, zero, and a number 100 past the
  // live one. The session in other stays open meanwhile, so a live session does not lend them its
  // table.
  for (MSIHANDLE h : {closed, MSIHANDLE{0}, other.handle() + 100}) {
    EXPECT_EQ(MsiGetPropertyA(h, "P", buffer, &room), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiSetPropertyA(h, "P", "x"), ERROR_INVALID_HANDLE);
  }
}
