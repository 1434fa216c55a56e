#include "core/buffer_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Buffer n holds n + 1 bytes (wrapping at the slot size), each the low byte
// of n: a stage that saw a buffer out of order, twice, or overwritten while
// it still held it sees the wrong bytes.
size_t length_of(uint64_t n, size_t slot_size) { return 1 + n % slot_size; }

TEST(BufferRing, EveryStageSeesEveryBufferInOrderAndNoneIsRefilledWhileHeld) {
  constexpr size_t kSlotSize = 97;
  constexpr uint64_t kBuffers = 5000;
  struct Case {
    size_t slots;
    size_t stages;
  };
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{4, 2}, Case{2, 3}}) {
    BufferRing ring(c.slots, kSlotSize, c.stages);
    std::vector<uint64_t> seen(c.stages, 0);
    std::vector<int> faults(c.stages, 0);
    {
      std::vector<std::jthread> stages;
      for (size_t k = 0; k < c.stages; ++k) {
        stages.emplace_back([&, k] {
          for (auto data = ring.next(k); !data.empty(); data = ring.next(k)) {
            const uint64_t n = seen[k]++;
            // Held a moment, so that a producer that did not wait would be
            // caught writing over it.
            if (n % 7 == k) std::this_thread::yield();
            bool good = data.size() == length_of(n, kSlotSize);
            for (const uint8_t byte : data) good = good && byte == static_cast<uint8_t>(n);
            if (!good) ++faults[k];
            ring.release(k);
          }
        });
      }
      for (uint64_t n = 0; n < kBuffers; ++n) {
        const auto buffer = ring.acquire();
        ASSERT_EQ(buffer.size(), kSlotSize);
        std::memset(buffer.data(), static_cast<uint8_t>(n), length_of(n, kSlotSize));
        ring.publish(length_of(n, kSlotSize));
      }
      ring.close();
    }
    for (size_t k = 0; k < c.stages; ++k) {
      EXPECT_EQ(seen[k], kBuffers) << c.slots << " slots, stage " << k;
      EXPECT_EQ(faults[k], 0) << c.slots << " slots, stage " << k;
    }
  }
}

TEST(BufferRing, AStopEndsTheStreamForTheProducerAndEveryStage) {
  // The first stage gives up after three buffers while the second waits for
  // more and the producer for room: both are let go.
  BufferRing ring(2, 16, 2);
  uint64_t quitter_saw = 0, other_saw = 0, produced = 0;
  {
    std::jthread quitter([&] {
      for (auto data = ring.next(0); !data.empty(); data = ring.next(0)) {
        ring.release(0);
        if (++quitter_saw == 3) {
          ring.stop();
          return;
        }
      }
    });
    std::jthread other([&] {
      for (auto data = ring.next(1); !data.empty(); data = ring.next(1)) {
        ++other_saw;
        ring.release(1);
      }
    });
    for (auto buffer = ring.acquire(); !buffer.empty(); buffer = ring.acquire()) {
      ring.publish(buffer.size());
      ++produced;
    }
  }
  EXPECT_EQ(quitter_saw, 3u);
  // Never more than the quitter released plus the ring's two slots.
  EXPECT_LE(produced, 5u);
  EXPECT_LE(other_saw, produced);
  EXPECT_TRUE(ring.acquire().empty());
  EXPECT_TRUE(ring.next(1).empty());
}

TEST(BufferRing, AClosedStreamStillDeliversWhatWasPublished) {
  BufferRing ring(3, 8, 1);
  for (const char* text : {"one", "two", "three"}) {
    const auto buffer = ring.acquire();
    std::memcpy(buffer.data(), text, std::strlen(text));
    ring.publish(std::strlen(text));
  }
  ring.publish(0);  // hands over nothing
  ring.close();
  std::vector<std::string> got;
  for (auto data = ring.next(0); !data.empty(); data = ring.next(0)) {
    got.emplace_back(data.begin(), data.end());
    ring.release(0);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace korvane
