/*
 * Keeps the ring by counting: published_ and the entries of done_ only grow, under one mutex, and
 * a count modulo slots_ gives the slot. The bytes are filled and read outside the lock, between
 * acquire and publish and between next and release.
 */
#include "core/buffer_ring.h"

#include <algorithm>

namespace korvane {

BufferRing::BufferRing(size_t slots, size_t slot_size, size_t stages)
    : slots_(std::max<size_t>(slots, 1)),
      slot_size_(slot_size),
      memory_(slots_ * slot_size_, 0),
      sizes_(slots_, 0),
      done_(std::max<size_t>(stages, 1), 0) {}

std::span<uint8_t> BufferRing::acquire() {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [this] {
    // The slowest stage sets the limit. With 3 slots, 5 published and done_ at 5 and 2, 5 - 2 is
    // not below 3, so the producer waits for the second stage.
    return stopped_ || published_ - *std::min_element(done_.begin(), done_.end()) < slots_;
  });
  if (stopped_) return {};
  return {memory_.data() + (published_ % slots_) * slot_size_, slot_size_};
}

void BufferRing::publish(size_t size) {
  if (size == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    sizes_[published_ % slots_] = std::min(size, slot_size_);
    ++published_;
  }
  filled_.notify_all();
}

void BufferRing::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  filled_.notify_all();
}

std::span<const uint8_t> BufferRing::next(size_t stage) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [&] { return stopped_ || closed_ || done_[stage] < published_; });
  if (stopped_ || done_[stage] == published_) return {};
  const size_t slot = done_[stage] % slots_;
  return {memory_.data() + slot * slot_size_, sizes_[slot]};
}

void BufferRing::release(size_t stage) {
  {
    std::lock_guard lock(mutex_);
    ++done_[stage];
  }
  // Only the one producer waits on space_.
  space_.notify_one();
}

void BufferRing::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  space_.notify_all();
  filled_.notify_all();
}

}  // namespace korvane
