#pragma once
// The batching stage: outgoing payloads wait in a queue together with random cover envelopes and
// leave as a shuffled batch, each after its own random delay. Cover envelopes never leave.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>

#include <zolv_p2p/peer_id.hpp>

#include "zolv_network/messaging.hpp"

namespace zolv_network {

struct EncryptedEnvelope {
  std::vector<uint8_t> data;
  bool is_cover = false;
};

struct PendingMessage {
  EncryptedEnvelope envelope;
  zolv_p2p::PeerId peer;
};

struct ScheduledEnvelope {
  zolv_p2p::PeerId peer;
  EncryptedEnvelope envelope;
  std::chrono::milliseconds delay{0};
};

// Cover envelope lengths, both bounds included.
inline constexpr std::size_t kCoverMinBytes = 64;
inline constexpr std::size_t kCoverMaxBytes = 511;

// Uniform draw from [0, range) by widening-multiply rejection, from the injectable random source.
// A range of 0 gives 0.
uint64_t uniform_below(uint64_t range);

class MixnetRouter {
 public:
  MixnetRouter(std::size_t batch_size, uint64_t max_delay_ms)
      : batch_size(batch_size == 0 ? 1 : batch_size), max_delay_ms(max_delay_ms) {}

  // Queues the payload plus 0–2 cover envelopes; true when the batch is full.
  bool queue_message(EncryptedEnvelope envelope, zolv_p2p::PeerId peer);
  // Takes the whole queue, shuffled, each entry with its delay.
  std::vector<ScheduledEnvelope> flush_batch();

  std::vector<PendingMessage> queue;
  std::size_t batch_size;
  uint64_t max_delay_ms;
};

// Hands the real entries of a flushed batch to `send`, in order, each after its delay; cover
// entries are dropped without waiting. Each wait suspends only this coroutine.
asio::awaitable<void> deliver_batch(std::vector<ScheduledEnvelope> batch,
                                    std::function<void(const zolv_p2p::PeerId&, MessageRequest)> send);

}  // namespace zolv_network
