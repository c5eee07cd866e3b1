/*
 * Queues payloads among random cover entries, then empties the queue as a shuffled batch that
 * deliver_batch plays out through a callback. Cover counts, cover lengths, swaps and delays are
 * all drawn with uniform_below.
 */
#include "zolv_network/mixnet.hpp"

#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_crypto/random.hpp>

namespace zolv_network {
namespace {

uint64_t random_word() {
  uint64_t w = 0;
  std::array<uint8_t, 8> b{};
  zolv_crypto::random_bytes(b);
  for (uint8_t x : b) w = (w << 8) | x;
  return w;
}

}  // namespace

uint64_t uniform_below(uint64_t range) {
  if (range == 0) return 0;
  // Lemire: the high half of word * range is uniform once low halves below 2^64 mod range are redrawn.
  unsigned __int128 m = static_cast<unsigned __int128>(random_word()) * range;
  auto low = static_cast<uint64_t>(m);
  if (low < range) {
    // Equals 2^64 mod range in 64-bit arithmetic. For range 3 it is 1, so only a low half of 0 is
    // redrawn. It is below range, so the outer test skips the division for most small ranges.
    const uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(random_word()) * range;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

bool MixnetRouter::queue_message(EncryptedEnvelope envelope, zolv_p2p::PeerId peer) {
  queue.push_back(PendingMessage{std::move(envelope), std::move(peer)});
  const uint64_t covers = uniform_below(3);
  for (uint64_t i = 0; i < covers; ++i) {
    auto cover_peer = zolv_p2p::PeerId::random();
    // The + 1 makes the upper bound reachable: 64 plus a draw from 0 to 447 gives 64 to 511.
    const std::size_t len = kCoverMinBytes + uniform_below(kCoverMaxBytes - kCoverMinBytes + 1);
    EncryptedEnvelope cover{std::vector<uint8_t>(len), true};
    zolv_crypto::random_bytes(cover.data);
    queue.push_back(PendingMessage{std::move(cover), std::move(cover_peer)});
  }
  // Covers count too: with a batch size of 2, one payload and one cover fill the batch.
  return queue.size() >= batch_size;
}

std::vector<ScheduledEnvelope> MixnetRouter::flush_batch() {
  std::vector<PendingMessage> batch = std::exchange(queue, {});
  // Fisher-Yates: slot i - 1 swaps with a random slot at or below it, itself included, so every
  // order is equally likely.
  for (std::size_t i = batch.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(uniform_below(i));
    std::swap(batch[i - 1], batch[j]);
  }
  std::vector<ScheduledEnvelope> out;
  out.reserve(batch.size());
  for (auto& entry : batch) {
    // The maximum itself is excluded: 50 gives 0 to 49 ms.
    const uint64_t delay = max_delay_ms == 0 ? 0 : uniform_below(max_delay_ms);
    out.push_back(ScheduledEnvelope{std::move(entry.peer), std::move(entry.envelope),
                                    std::chrono::milliseconds(static_cast<int64_t>(delay))});
  }
  return out;
}

asio::awaitable<void> deliver_batch(std::vector<ScheduledEnvelope> batch,
                                    std::function<void(const zolv_p2p::PeerId&, MessageRequest)> send) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto& entry : batch) {
    if (entry.envelope.is_cover) continue;
    // Waits follow one another, so delays add up: entries with 10 and 30 ms leave 10 and 40 ms
    // after the start.
    if (entry.delay.count() > 0) {
      timer.expires_after(entry.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    send(entry.peer, MessageRequest{std::move(entry.envelope.data)});
  }
}

}  // namespace zolv_network
