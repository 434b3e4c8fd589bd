// Where the parser keeps what it read: the lines' bytes in large blocks and
// the records in fixed chunks, both never moved, so that a record and the
// bytes it points at stay where they are until the store goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "LogRecord.h"

namespace q9logview {

// Memory of the system's own, taken page by page as it is written.
class ByteBlock {
 public:
  explicit ByteBlock(std::size_t size);
  ~ByteBlock();
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

class RecordStore {
 public:
  RecordStore() = default;
  RecordStore(RecordStore&&) = default;
  RecordStore& operator=(RecordStore&&) = default;

  // Room for at least 'bytes' bytes in one piece, valid until the next Reserve.
  char* Reserve(std::size_t bytes, std::size_t* room);
  // The first 'bytes' bytes of the last Reserve are in use.
  void Commit(std::size_t bytes);
  // A new record, default-constructed.
  CLogRecord* NewRecord();
  // Takes over the other's blocks and records (the other is left empty).
  void Adopt(RecordStore&& other);
  void Clear();

 private:
  // Records are taken from blocks of their own, a few megabytes each (pages
  // not reached are not taken from the system), so that a large read makes
  // few requests to the system while its threads fill memory.
  static constexpr std::size_t kChunkBytes = 4u << 20;
  static constexpr std::size_t kChunk = kChunkBytes / sizeof(CLogRecord);
  std::vector<std::unique_ptr<ByteBlock>> blocks_;
  std::size_t used_ = 0;  // bytes in use of the last block
  std::vector<std::unique_ptr<ByteBlock>> chunks_;
  std::size_t filled_ = kChunk;  // records in use of the last chunk
};

}  // namespace q9logview
