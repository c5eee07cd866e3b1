/*
 * These tests drive a router that queues payload envelopes with random cover envelopes beside
 * them, and the coroutine that sends a flushed batch. Router tests follow one path: queue_message
 * appends the payload and its covers and reports whether the batch is full, then flush_batch
 * empties the queue into a shuffled list with delays. Delivery tests build such lists by hand, so
 * order and delays are known exactly. Tests that count random outcomes install a seeded random
 * source first, so their thresholds meet the same draws on each run.
 */
#include "zolv_network/mixnet.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_crypto/random.hpp>

namespace zolv_network {
namespace {

using zolv_p2p::PeerId;

// Builds a payload envelope, with is_cover false. The tests tell payloads apart by length, so n
// doubles as an identity.
EncryptedEnvelope real(std::size_t n, uint8_t fill) { return EncryptedEnvelope{std::vector<uint8_t>(n, fill), false}; }

TEST(UniformBelow, StaysInRangeAndReachesEveryValue) {
  zolv_crypto::DeterministicRandom rng(11);
  zolv_crypto::ScopedRandomSource scoped(rng);
  EXPECT_EQ(uniform_below(0), 0u);
  EXPECT_EQ(uniform_below(1), 0u);
  // With 4000 draws over 448 values each value is expected about nine times, yet some value would
  // still be missed in roughly one unseeded run in seventeen. The fixed seed keeps this check
  // repeatable.
  for (uint64_t range : {2ull, 3ull, 7ull, 448ull}) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 4000; ++i) {
      const auto v = uniform_below(range);
      ASSERT_LT(v, range);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), range) << range;
  }
  // Just above half of the 64-bit space, so only one whole multiple of the range fits into 2^64.
  // Only the bound is checked here, since 100 draws cannot cover such a range.
  const uint64_t huge = (uint64_t{1} << 63) + 12345;
  for (int i = 0; i < 100; ++i) EXPECT_LT(uniform_below(huge), huge);
}

TEST(MixnetRouter, QueueAddsZeroToTwoCoverEnvelopesOfBoundedSize) {
  zolv_crypto::DeterministicRandom rng(1);
  zolv_crypto::ScopedRandomSource scoped(rng);
  // The batch size lies above the most this test can queue, 200 rounds of at most 3 entries or
  // 600, so the queue simply grows and `before` marks where each round starts.
  MixnetRouter router(1000, 500);
  const auto peer = PeerId::random();
  std::set<std::size_t> cover_counts;
  for (int i = 0; i < 200; ++i) {
    const auto before = router.queue.size();
    router.queue_message(real(10 + i, 0xab), peer);
    const auto added = router.queue.size() - before;
    ASSERT_GE(added, 1u);
    ASSERT_LE(added, 3u);
    cover_counts.insert(added - 1);
    // The payload sits directly at its old end of the queue and its covers follow it. Mixing
    // happens in flush_batch, not here.
    const auto& first = router.queue[before];
    EXPECT_FALSE(first.envelope.is_cover);
    EXPECT_EQ(first.envelope.data.size(), 10u + i);
    EXPECT_EQ(first.peer, peer);
    for (auto k = before + 1; k < router.queue.size(); ++k) {
      const auto& cover = router.queue[k];
      EXPECT_TRUE(cover.envelope.is_cover);
      EXPECT_GE(cover.envelope.data.size(), kCoverMinBytes);
      EXPECT_LE(cover.envelope.data.size(), kCoverMaxBytes);
      // A cover goes to a peer id other than the payload's, so the two cannot be matched by
      // destination inside the queue.
      EXPECT_NE(cover.peer, peer);
    }
  }
  EXPECT_EQ(cover_counts, (std::set<std::size_t>{0, 1, 2}));
}

TEST(MixnetRouter, BatchFullness) {
  zolv_crypto::DeterministicRandom rng(2);
  zolv_crypto::ScopedRandomSource scoped(rng);
  const auto peer = PeerId::random();
  // Batch size 0 acts as 1: every payload fills the batch.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}}) {
    MixnetRouter router(size, 0);
    EXPECT_EQ(router.batch_size, 1u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(router.queue_message(real(1, 1), peer));
      router.flush_batch();
    }
  }
  // Batch size 2: one payload fills it exactly when a cover envelope came with it.
  MixnetRouter router(2, 0);
  int full = 0;
  for (int i = 0; i < 300; ++i) {
    const bool r = router.queue_message(real(1, 1), peer);
    // Covers count towards the batch size: a payload with no cover leaves one entry and returns
    // false, a payload with one or two covers leaves two or three and returns true.
    EXPECT_EQ(r, router.queue.size() >= 2);
    full += r ? 1 : 0;
    router.flush_batch();
  }
  // Cover counts 0, 1 and 2 are equally likely, so about 300 * 2 / 3 = 200 rounds fill the batch.
  // The bounds leave 50 on either side.
  EXPECT_GT(full, 150);  // two cases in three
  EXPECT_LT(full, 250);
}

TEST(MixnetRouter, FlushShufflesEverythingAndEmptiesTheQueue) {
  zolv_crypto::DeterministicRandom rng(3);
  zolv_crypto::ScopedRandomSource scoped(rng);
  MixnetRouter router(100, 40);
  EXPECT_TRUE(router.flush_batch().empty());

  const auto a = PeerId::random();
  // Keyed by whether the 100-byte payload left first, so the map reaches size 2 only when both
  // orders have occurred.
  std::map<bool, int> orders;
  for (int round = 0; round < 200; ++round) {
    router.queue_message(real(100, 1), a);
    router.queue_message(real(200, 2), a);
    const auto queued = router.queue.size();
    const auto batch = router.flush_batch();
    EXPECT_TRUE(router.queue.empty());
    ASSERT_EQ(batch.size(), queued);
    std::vector<std::size_t> real_sizes;
    for (const auto& e : batch) {
      EXPECT_GE(e.delay.count(), 0);
      // The maximum delay is exclusive: with 40 the largest delay is 39 ms.
      EXPECT_LT(e.delay.count(), 40);
      if (!e.envelope.is_cover) real_sizes.push_back(e.envelope.data.size());
    }
    ASSERT_EQ(real_sizes.size(), 2u);
    orders[real_sizes[0] == 100]++;
  }
  // Two payloads for one peer leave in either order.
  EXPECT_EQ(orders.size(), 2u);
}

TEST(MixnetRouter, DelaysAreZeroBelowTwoMilliseconds) {
  zolv_crypto::DeterministicRandom rng(4);
  zolv_crypto::ScopedRandomSource scoped(rng);
  // Because the maximum is exclusive, a maximum of 1 leaves 0 as the only possible delay, the same
  // result as a maximum of 0.
  for (uint64_t max : {0ull, 1ull}) {
    MixnetRouter router(100, max);
    for (int i = 0; i < 20; ++i) router.queue_message(real(1, 1), PeerId::random());
    for (const auto& e : router.flush_batch()) EXPECT_EQ(e.delay.count(), 0);
  }
}

TEST(DeliverBatch, SendsOnlyRealEntriesInOrder) {
  asio::io_context io;
  const auto a = PeerId::random();
  const auto b = PeerId::random();
  std::vector<ScheduledEnvelope> batch;
  batch.push_back({a, real(3, 1), std::chrono::milliseconds(0)});
  batch.push_back({PeerId::random(), EncryptedEnvelope{std::vector<uint8_t>(64), true}, std::chrono::milliseconds(0)});
  batch.push_back({b, real(4, 2), std::chrono::milliseconds(0)});
  std::vector<std::pair<PeerId, std::size_t>> sent;
  asio::co_spawn(io,
                 deliver_batch(std::move(batch),
                               [&](const PeerId& p, MessageRequest r) { sent.emplace_back(p, r.data.size()); }),
                 asio::detached);
  // run() returns once no work is left, so the delivery coroutine has finished and `sent`, which
  // it captured by reference, is complete before the checks.
  io.run();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(a, std::size_t{3}));
  EXPECT_EQ(sent[1], std::make_pair(b, std::size_t{4}));
}

TEST(DeliverBatch, WaitingSuspendsOnlyItsOwnCoroutine) {
  asio::io_context io;
  std::vector<std::string> log;
  std::vector<ScheduledEnvelope> batch;
  // A cover envelope with a long delay is dropped without waiting for it.
  batch.push_back({PeerId::random(), EncryptedEnvelope{std::vector<uint8_t>(64), true}, std::chrono::hours(1)});
  batch.push_back({PeerId::random(), real(1, 1), std::chrono::milliseconds(30)});
  asio::co_spawn(io, deliver_batch(std::move(batch), [&](const PeerId&, MessageRequest) { log.push_back("sent"); }),
                 asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        log.push_back("other");
        co_return;
      },
      asio::detached);
  io.run();
  // The delivery was spawned first, yet "other" comes first: the 30 ms wait gives the single
  // thread back to the loop. A blocking sleep would put "sent" in front.
  EXPECT_EQ(log, (std::vector<std::string>{"other", "sent"}));
}

}  // namespace
}  // namespace zolv_network
