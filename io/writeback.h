// Starting the write-out of a file's new bytes on a thread of its own: the
// kernel's part of it (allocating blocks, queueing requests to the device)
// then overlaps the writes that follow instead of delaying them, and the
// sync that makes them durable waits for little.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vek {

class Writeback {
 public:
  // For the open descriptor `fd`, which must outlive this object. Where no
  // thread can start, each range is started by the caller itself.
  explicit Writeback(int fd);
  // Stops the thread; ranges not yet started are left to the next sync.
  ~Writeback();
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Asks for the `length` bytes at `offset` to be written out without
  // waiting for them. Only a hint: nothing it does or fails to do shows,
  // but in how long a later sync waits.
  void start(std::uint64_t offset, std::uint64_t length);

 private:
  void run(std::stop_token stop);

  int _fd;
  std::mutex _mutex;
  std::condition_variable_any _asked;
  // The bytes asked for and not yet started: appends come in order, so one
  // range that grows holds them all.
  std::uint64_t _from = 0;
  std::uint64_t _to = 0;
  // Last, so that it stops before what it uses goes.
  std::jthread _thread;
};

}  // namespace vek
