/*
 * Walks one memory stream through reading, seeking, writing past the end, cloning and resizing.
 * The steps build on each other: each starts from the position and content left by the one before.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "com/stream.h"

namespace {

TEST(MemoryStream, ReadsWritesSeeksAndClones) {
  CComPtr<IStream> s;
  ASSERT_EQ(q9com::CreateMemoryStream("abcdef", 6, &s), S_OK);
  char buf[8] = {};
  ULONG n = 0;
  ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Four of the six bytes are gone, so a request for 8 gets the remaining 2; at the end a read
  // gets 0 and still succeeds.
  ASSERT_EQ(s->Read(buf, 8, &n), S_OK) << "a short read is no failure";
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
  EXPECT_EQ(n, 0u);

  ULARGE_INTEGER pos;
  LARGE_INTEGER move;
  move.QuadPart = -2;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 4u);
  // From position 4 this would lead to -1, before the start.
  move.QuadPart = -5;
  EXPECT_EQ(s->Seek(move, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  move.QuadPart = 10;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);  // past the end; a write fills the gap
  ASSERT_EQ(s->Write("Z", 1, &n), S_OK);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  // The one byte written at position 10 makes the size 11, with four zero bytes after "abcdef".
  EXPECT_EQ(st.cbSize.QuadPart, 11u);
  const BYTE* bytes = nullptr;
  ULONG length = 0;
  ASSERT_TRUE(q9com::MemoryStreamContent(s, &bytes, &length));
  EXPECT_EQ(std::memcmp(bytes, "abcdef\0\0\0\0Z", 11), 0);

  CComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(&clone), S_OK);
  move.QuadPart = 0;
  // Both positions return to 0, so the clone reads the very byte that the original overwrites.
  clone->Seek(move, STREAM_SEEK_SET, nullptr);
  s->Seek(move, STREAM_SEEK_SET, nullptr);
  s->Write("X", 1, nullptr);
  ASSERT_EQ(clone->Read(buf, 1, &n), S_OK);
  EXPECT_EQ(buf[0], 'X') << "a clone shares the bytes, not the position";
  ULARGE_INTEGER size;
  size.QuadPart = 3;
  ASSERT_EQ(s->SetSize(size), S_OK);
  clone->Stat(&st, STATFLAG_NONAME);
  EXPECT_EQ(st.cbSize.QuadPart, 3u);
}

}  // namespace
