#include "RecordStore.h"

#include <sys/mman.h>

#include <new>
#include <type_traits>

namespace q9logview {
namespace {
constexpr std::size_t kSmallBlock = 1u << 20;
}  // namespace

// Pages are taken from the system as they are first written: a block larger
// than what is read costs only its address range. (Huge pages were slower
// here: the system stalls to find room for them.)
ByteBlock::ByteBlock(std::size_t size) : size_(size) {
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(map);
}

ByteBlock::~ByteBlock() { ::munmap(data_, size_); }

char* RecordStore::Reserve(std::size_t bytes, std::size_t* room) {
  if (blocks_.empty() || blocks_.back()->size() - used_ < bytes) {
    blocks_.push_back(std::make_unique<ByteBlock>(bytes > kSmallBlock ? bytes : kSmallBlock));
    used_ = 0;
  }
  *room = blocks_.back()->size() - used_;
  return blocks_.back()->data() + used_;
}

void RecordStore::Commit(std::size_t bytes) { used_ += bytes; }

// Records are never destroyed one by one: their memory goes with the chunk.
static_assert(std::is_trivially_destructible_v<CLogRecord>);
// Millions are kept: a record stays small.
static_assert(sizeof(CLogRecord) <= 32);

CLogRecord* RecordStore::NewRecord() {
  if (filled_ == kChunk) {
    chunks_.push_back(std::make_unique<ByteBlock>(kChunkBytes));
    filled_ = 0;
  }
  void* at = chunks_.back()->data() + filled_++ * sizeof(CLogRecord);
  return ::new (at) CLogRecord();
}

void RecordStore::Adopt(RecordStore&& other) {
  // The adopted pieces go in front of the last ones, which stay the ones
  // still being filled.
  auto insertBefore = [](auto& mine, auto& theirs) {
    if (theirs.empty()) return;
    auto at = mine.empty() ? mine.end() : mine.end() - 1;
    mine.insert(at, std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
    theirs.clear();
  };
  // With none of its own, nothing of the adopted ones is free to fill.
  if (blocks_.empty()) used_ = other.blocks_.empty() ? 0 : other.blocks_.back()->size();
  if (chunks_.empty()) filled_ = kChunk;
  insertBefore(blocks_, other.blocks_);
  insertBefore(chunks_, other.chunks_);
  other.used_ = 0;
  other.filled_ = kChunk;
}

void RecordStore::Clear() {
  blocks_.clear();
  chunks_.clear();
  used_ = 0;
  filled_ = kChunk;
}

}  // namespace q9logview
