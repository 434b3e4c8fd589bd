/*
 * Exercises the basic memory block, the object and string lists, the named blobs and the
 * name/value table. The object list owns what it is given: clearing it deletes the objects, while
 * removing a single one only hands the pointer back to the caller's care. Objects that count
 * themselves make this visible. The list locks itself for a single call, but steps that depend on
 * each other need its lock held around them, as the threaded test shows. The table tests cover
 * parsing, lookup without regard to case, and writing back as a query string.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture_log.h"
#include "m_exception.h"
#include "m_object.h"

namespace {

// Raises a counter when built and lowers it when destroyed. The counter is a plain int and belongs
// to the test, so it must outlive the objects, and threads must not change it at the same time.
struct Counted : UObject {
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }
  int* alive_;
};

TEST(AutoMemory, ZeroFilledGrowAndCopy) {
  AutoMemory m(8);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(m.bytes()[i], 0);
  std::memcpy(m.get(), "abcdefgh", 8);
  // The argument is the number of bytes to add, not the new size: 8 and 4 give 12, and the old
  // contents stay.
  m.realloc(4);
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(std::memcmp(m.get(), "abcdefgh", 8), 0);
  AutoMemory c(m);
  EXPECT_NE(c.get(), m.get());
  EXPECT_EQ(std::memcmp(c.get(), m.get(), 12), 0);
  // A size of zero releases the block and leaves a null pointer.
  EXPECT_EQ(m.malloc(0), nullptr);
  EXPECT_EQ(m.size(), 0u);
  AutoMemory empty;
  EXPECT_NE(empty.realloc(3), nullptr);
  EXPECT_EQ(empty.size(), 3u);
}

TEST(AutoMemory, AllocationFailureThrowsWithTheSize) {
  CaptureLog log;
  AutoMemory m;
  try {
    // This is 8589934591, more than 32 bits can hold, so the message also shows that the size was
    // not shortened on the way.
    m.malloc(0x1FFFFFFFFll);
    FAIL();
  } catch (const UException& e) {
    EXPECT_STREQ(e.m_pszFunction, "AutoMemory::malloc");
    EXPECT_STREQ(e.m_pszMessage, "EXCEPTION - malloc error (size), 8589934591");
  }
}

TEST(UList, AddRemoveAndOwnership) {
  int alive = 0;
  UList list;
  EXPECT_EQ(list.addObject(nullptr), -1);
  auto* a = new Counted(&alive);
  auto* b = new Counted(&alive);
  auto* c = new Counted(&alive);
  EXPECT_EQ(list.addObject(a), 1);
  EXPECT_EQ(list.addObject(b), 2);
  EXPECT_EQ(list.addObject(c), 3);
  // An index outside the list returns 0, the same value as removing the last object does further
  // down, so only the count tells the two apart.
  EXPECT_EQ(list.removeObject(-1), 0);
  EXPECT_EQ(list.removeObject(3), 0);
  EXPECT_EQ(list.getCount(), 3);
  EXPECT_EQ(list.removeObject(1), 2);  // drops the pointer only
  EXPECT_EQ(alive, 3);
  EXPECT_EQ(list.getObject(0), a);
  EXPECT_EQ(list.getObject(1), c);
  EXPECT_EQ(list.getObject(2), nullptr);
  // The list let go of this object above, so clearing the list would no longer delete it.
  delete b;
  EXPECT_EQ(list.removeAll(), 0);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(list.getObject(0), nullptr);
  auto* d = new Counted(&alive);
  list.addObject(d);
  EXPECT_EQ(list.removeObject(0), 0);
  EXPECT_EQ(list.getCount(), 0);
  delete d;
}

TEST(UList, ConcurrentAddsAndReadsStayConsistent) {
  int alive = 0;
  UList list;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      UAutoSync lock(list);  // a walk holds the list's lock
      for (int i = 0; i < list.getCount(); ++i) ASSERT_NE(list.getObject(i), nullptr);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        UObject* o;
        {
          // The lock protects the counter, which the constructor changes, and not the list.
          UAutoSync lock(list);
          o = new Counted(&alive);
        }
        // Called without the lock on purpose, so that the list's own locking is put to the test.
        list.addObject(o);
        if (i % 3 == 0) {
          // Reading the first object and removing it must be one step, or two writers could get
          // the same pointer and delete it twice. The list cannot be empty here, since every
          // removal follows an add by the same writer.
          UAutoSync lock(list);
          UObject* first = list.getObject(0);
          list.removeObject(0);
          delete first;
        }
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  // Each writer adds 300 objects and removes one on every third pass, which is 100, so 200 remain
  // for each of the four.
  EXPECT_EQ(list.getCount(), 4 * 200);
  list.removeAll();
  EXPECT_EQ(alive, 0);
}

struct SplitCase {
  const char* text;
  // 0 drops empty pieces, 1 also keeps each separator as an item, and 2 trims blanks but not tabs.
  // With 2, a piece made only of blanks stays as an empty item.
  int flags;
  std::vector<std::string> items;
};

class UStringsSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UStringsSplit, Items) {
  const auto& c = GetParam();
  UStrings s(c.text, ';', c.flags);
  std::vector<std::string> got;
  // A std::string must not be built from a null pointer, so a null item is shown as a marker.
  for (int i = 0; i < s.getCount(); ++i) got.emplace_back(s.getString(i) ? s.getString(i) : "<null>");
  EXPECT_EQ(got, c.items);
}

INSTANTIATE_TEST_SUITE_P(Table, UStringsSplit,
                         ::testing::Values(SplitCase{"a;b;;c", 0, {"a", "b", "c"}},
                                           SplitCase{"a;b;;c", 1, {"a", ";", "b", ";", ";", "c"}},
                                           SplitCase{" x ; y ", 2, {"x", "y"}},
                                           SplitCase{"a; ;b", 2, {"a", "", "b"}},
                                           SplitCase{"\tx ", 2, {"\tx"}},
                                           SplitCase{"", 0, {}},
                                           SplitCase{";", 0, {}}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(UStrings, SplitReturnsTheLastPiece) {
  UStrings s;
  const char* text = "one;two;three";
  // The result points into the caller's own text: "one;two;" has 8 characters, so the last piece
  // starts at offset 8.
  EXPECT_EQ(s.split(text, ';', 0), text + 8);
}

TEST(UBlobList, NamesAreCaseSensitiveAndDataCopied) {
  UBlobList blobs;
  const char data[] = "secret";
  EXPECT_EQ(blobs.addBlob("Host", data, 6), 1);
  EXPECT_EQ(blobs.addBlob(nullptr, nullptr, 0), 1);
  EXPECT_EQ(blobs.findBlob("Host"), 0);
  EXPECT_EQ(blobs.findBlob("host"), -1);
  // Starts at a wrong value, so that the checks show the size is really written, including the 0
  // for an entry without data.
  std::uint32_t size = 99;
  const void* p = blobs.getBlob(0, &size);
  EXPECT_NE(p, data);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(p, data, 6), 0);
  EXPECT_EQ(blobs.getBlob(1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // An index that does not exist still returns 1; only the count shows that nothing was removed.
  EXPECT_EQ(blobs.removeBlob(99), 1);
  EXPECT_EQ(blobs.getCount(), 2);
  EXPECT_EQ(blobs.removeBlobByName("nope"), 0);
  EXPECT_EQ(blobs.removeBlobByName("Host"), 1);
  EXPECT_EQ(blobs.getCount(), 1);
}

TEST(UHashTable, LoadListAndNameValues) {
  UHashTable t;
  // Items are named by their position, counted from 0. The empty piece between the two separators
  // gets no number.
  EXPECT_EQ(t.loadList("  a & b &&c "), 3);
  EXPECT_STREQ(t.getValueByName("0"), "a");
  EXPECT_STREQ(t.getValueByName("1"), "b");
  EXPECT_STREQ(t.getValueByName("2"), "c");
  // Loading replaces the earlier contents. The later "a" overwrites the value of "A", which keeps
  // its spelling and its place, so two entries remain.
  EXPECT_EQ(t.loadNameValueList("A=1&b=2&a=3"), 2);
  EXPECT_STREQ(t.getName(0), "A");
  EXPECT_STREQ(t.getValueByName("a"), "3");
  EXPECT_STREQ(t.toQueryString(), "A=3&b=2");
  // The first equals sign ends the name, and any later one belongs to the value. Names are not
  // percent-decoded, and a piece without an equals sign gets an empty value.
  EXPECT_EQ(t.loadNameValueList("a=b=c&%41=x&flag"), 3);
  EXPECT_STREQ(t.getValueByName("a"), "b=c");
  EXPECT_STREQ(t.getValueByName("%41"), "x");
  EXPECT_STREQ(t.getValueByName("flag"), "");
  UHashTable empty;
  EXPECT_STREQ(empty.toQueryString(), "");
}

TEST(UHashTable, CaseFoldingIsAsciiOnly) {
  UPropertyList t;
  t.setValue("Key", "v");
  EXPECT_STREQ(t.getValueByName("KEY"), "v");
  t.setValue("\xC3\x89T\xC3\x89", "accent");  // accented letters must match exactly
  EXPECT_EQ(t.indexOf("\xC3\xA9t\xC3\xA9"), -1);
  // Only the T between the accented letters changes case here, so the entry is found.
  EXPECT_EQ(t.indexOf("\xC3\x89t\xC3\x89"), 1);
  EXPECT_EQ(t.find(nullptr), nullptr);
  EXPECT_STREQ(t.getValueByName("missing"), "");
  t.setIntValue("n", -12);
  EXPECT_STREQ(t.getValueByName("N"), "-12");
  // A null value empties the entry but does not remove it, which is why two entries are left at
  // the end.
  t.setValue("n", nullptr);
  EXPECT_STREQ(t.getValueByName("n"), "");
  t.remove("KEY");
  EXPECT_EQ(t.indexOf("Key"), -1);
  EXPECT_EQ(t.getCount(), 2);
  EXPECT_STREQ(t.getName(5), "");
}

TEST(UHashTable, AppendCopiesKeepsDuplicates) {
  UHashTable a, b;
  a.setValue("x", "1");
  b.setValue("X", "2");
  b.setValue("y", "3");
  // Unlike setting a value, appending does not merge names that differ only in case, so both x and
  // X remain.
  a.appendCopies(b);
  EXPECT_EQ(a.getCount(), 3);
  EXPECT_STREQ(a.getValueByName("x"), "1");  // the earlier item wins
  EXPECT_STREQ(a.toQueryString(), "x=1&X=2&y=3");
}

TEST(Text, LastEightChars) {
  EXPECT_STREQ(LastEightChars("0123456789ABCDEF"), "89ABCDEF");
  EXPECT_STREQ(LastEightChars("short"), "short");
}

}  // namespace
