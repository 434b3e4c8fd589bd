// Lines that the processes of one user append to one file, gathered in shared
// memory so that one write carries the lines of several processes.
//
// A writer puts its line in (Put) and then delivers it (Deliver): it waits
// while another writer is writing, and when nobody writes, or the writer in
// charge is slow (not running just now), it takes the lines that wait, its
// own among them unless another waiter took them first, and writes them with
// one write. Every write is one whole batch of whole lines, appended, so no
// lock is held across a write: a writer that stops running holds nobody up.
// Each line is written once (only the batch of a writer that died may be
// written twice); a thread's lines keep their order, since it puts its next
// line only after the last one is written, while two batches written at the
// same time may land in either order.
//
// The queue serves one file at a time: a writer of another file is refused
// until the queue is empty again. Whoever rewrites or empties the file pauses
// the queue first (Pause), which lets the writes under way end and writes the
// lines that wait; nothing is written then until Resume. A process that dies
// while putting its line loses only that line; a writer or a pauser that dies
// is noticed by the others, who go on without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace q9sync {

class LineQueue {
 public:
  static constexpr std::size_t kSegments = 8;
  // The longest line the queue takes.
  static constexpr std::size_t kSegmentBytes = 8192;

  // Opens the queue of that name, creating it when it does not exist. Throws
  // std::system_error when the shared memory cannot be opened or mapped.
  explicit LineQueue(const std::string& name);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Puts a line for the file at path: fill writes at most maxLength bytes at
  // its first argument and returns how many it wrote; it runs under the
  // queue's lock, so lines are stored in the order of their fills. Returns
  // the line's ticket, or 0 when the line does not fit now or the queue
  // serves another file.
  template <typename Fill>
  std::uint64_t Put(const std::string& path, std::size_t maxLength, Fill&& fill) {
    return PutWith(path, maxLength, [](char* out, void* f) { return (*static_cast<Fill*>(f))(out); }, &fill, nullptr);
  }

  // What Deliver and Append answer.
  static constexpr int kWritten = 1;
  static constexpr int kWriteFailed = 0;  // written, but its write failed
  static constexpr int kLate = -1;        // not written within the time given (it may be later)
  static constexpr int kRefused = -2;     // not taken (Append): the caller writes it otherwise

  // Waits until the line of the ticket is written, writing waiting lines to
  // fd (open for appending to the file at path) when it is this writer's turn.
  int Deliver(std::uint64_t ticket, const std::string& path, int fd, std::chrono::milliseconds most);

  // Put and Deliver in one: when nobody writes just now, the line (with any
  // that wait) is taken for writing at once, under the lock it was put with.
  template <typename Fill>
  int Append(const std::string& path, int fd, std::size_t maxLength, Fill&& fill, std::chrono::milliseconds most) {
    return AppendWith(path, fd, maxLength, [](char* out, void* f) { return (*static_cast<Fill*>(f))(out); }, &fill,
                      most);
  }

  // Whether the line of that ticket has been written; failed is set when its
  // write failed.
  bool Written(std::uint64_t ticket, bool* failed = nullptr) const;

  // Stops all writing of lines, once the writes under way have ended (a writer
  // that has died is not waited for), and writes the waiting lines of the file
  // at path to fd. The caller holds the lock that keeps other pausers out.
  void Pause(const std::string& path, int fd);
  // Lets the lines be written again.
  void Resume();

  struct Block;

 private:
  std::uint64_t PutWith(const std::string& path, std::size_t maxLength, std::size_t (*fill)(char*, void*),
                        void* context, std::uint32_t* taken);
  int AppendWith(const std::string& path, int fd, std::size_t maxLength, std::size_t (*fill)(char*, void*),
                 void* context, std::chrono::milliseconds most);
  // Under the lock: marks the segment being filled (with rescue, first one
  // whose writer died) as taken by this process; its index, or ~0u.
  std::uint32_t TakeLocked(Block* b, bool rescue);
  // Writes a taken segment to fd and marks it written.
  void WriteTaken(int fd, std::uint32_t take);
  // Takes the segment being filled, when it has lines and writing is not
  // paused (or the caller pauses it), and writes it to fd; with rescue, first
  // a segment whose writer died. False when there was nothing to take.
  bool TakeAndWrite(const std::string& path, int fd, bool pausing = false, bool rescue = false);
  void Wait(std::uint32_t seen, int round);

  Block* block_ = nullptr;
};

}  // namespace q9sync
