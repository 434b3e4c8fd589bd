#include "RecordStore.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace q9logview {
namespace {
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kSmallBlock = 1u << 20;
}  // namespace

ByteBlock::ByteBlock(std::size_t size) : size_(size) {
  bool huge = size >= 4 * kHugePage;
  mapSize_ = huge ? size + kHugePage : size;
  map_ = ::mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(map_);
  if (huge) {
    auto aligned = (reinterpret_cast<std::uintptr_t>(data_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<char*>(aligned);
    ::madvise(data_, size_ & ~(kHugePage - 1), MADV_HUGEPAGE);
  }
}

ByteBlock::~ByteBlock() {
  if (map_) ::munmap(map_, mapSize_);
}

char* RecordStore::Reserve(std::size_t bytes, std::size_t* room) {
  if (blocks_.empty() || blocks_.back()->size() - used_ < bytes) {
    blocks_.push_back(std::make_unique<ByteBlock>(bytes > kSmallBlock ? bytes : kSmallBlock));
    used_ = 0;
  }
  *room = blocks_.back()->size() - used_;
  return blocks_.back()->data() + used_;
}

void RecordStore::Commit(std::size_t bytes) { used_ += bytes; }

CLogRecord* RecordStore::NewRecord() {
  if (filled_ == kChunk) {
    chunks_.push_back(std::make_unique<CLogRecord[]>(kChunk));
    filled_ = 0;
  }
  return &chunks_.back()[filled_++];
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
