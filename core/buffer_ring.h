// A ring of equal buffers through which one stream of bytes passes from the
// thread that fills them (the producer) to a fixed number of stages, each of
// which sees every filled buffer in order on a thread of its own: the large
// blob's decoder hands each buffer to the hasher and to the writer at once.
// A buffer is filled again only once every stage has released it, so the
// memory is fixed: `slots` buffers of `slot_size` bytes, made once.
//
// One producer thread and one thread per stage; every member is safe to call
// from them at the same time. `stop` may be called by any of them and ends
// the stream early: the producer gets no more buffers and every stage gets
// none after it. The owner joins the threads before the ring goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace korvane {

class BufferRing {
 public:
  BufferRing(size_t slots, size_t slot_size, size_t stages);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // Producer: the next buffer to fill, once every stage has released what
  // it last held; empty once the ring is stopped.
  std::span<uint8_t> acquire();
  // Producer: hands the first `size` bytes of the acquired buffer to every
  // stage.
  void publish(size_t size);
  // Producer: nothing more comes; the stages still get what was published.
  void close();

  // Stage `stage`: its next buffer, or an empty span once the stream is
  // closed and the stage has had everything, or once it is stopped. An empty
  // buffer is never published (publish(0) hands over nothing).
  std::span<const uint8_t> next(size_t stage);
  // Stage `stage`: done with the buffer `next` gave it.
  void release(size_t stage);

  // Ends the stream at once, for every side.
  void stop();

 private:
  const size_t slots_;
  const size_t slot_size_;
  std::vector<uint8_t> memory_;
  std::vector<size_t> sizes_;   // bytes published in each slot
  std::vector<uint64_t> done_;  // buffers released by each stage
  std::mutex mutex_;
  std::condition_variable space_;   // the producer waits here
  std::condition_variable filled_;  // the stages wait here
  uint64_t published_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace korvane
