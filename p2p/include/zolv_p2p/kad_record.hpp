#pragma once
// Kademlia records and the in-memory record store. The store holds what peers put here, so
// every dimension is bounded and expired records are never served.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

// Records kept at once; one peer cannot grow the store beyond this.
inline constexpr std::size_t kMaxKadRecords = 1024;
// Longest record key (keys are short names such as "/zolv/…").
inline constexpr std::size_t kMaxKadRecordKey = 1024;
// Largest record value: a record with the longest key still fits one 64 KiB Kademlia message,
// with room for the other fields.
inline constexpr std::size_t kMaxKadRecordValue = 60 * 1024;

using KadInstant = std::chrono::steady_clock::time_point;
using KadClock = std::function<KadInstant()>;
inline KadClock default_kad_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// `now` plus `ttl_seconds`, saturating at the latest representable instant instead of
// overflowing (a huge time-to-live means "as long as possible", never "already expired").
KadInstant kad_expiry(KadInstant now, uint64_t ttl_seconds);

struct KadError {
  std::string message;
};

struct KadRecord {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  std::optional<PeerId> publisher;
  std::optional<KadInstant> expires;  // nullopt: never

  bool is_expired(KadInstant now) const { return expires && *expires <= now; }
};

class KadRecordStore {
 public:
  explicit KadRecordStore(KadClock clock = default_kad_clock(), std::size_t max_records = kMaxKadRecords);

  // Stores or replaces the record under its key. Refused: "record key empty", "record key too
  // long", "record value too large", "record already expired", "record store full".
  std::expected<void, KadError> put(KadRecord record);
  // The live record under `key`; an expired one is dropped instead.
  std::optional<KadRecord> get(std::span<const uint8_t> key);
  void remove(std::span<const uint8_t> key);
  // Drops every expired record; returns how many.
  std::size_t remove_expired();
  std::size_t size() const { return records_.size(); }
  std::size_t max_records() const { return max_records_; }

 private:
  KadClock clock_;
  std::size_t max_records_;
  std::map<std::vector<uint8_t>, KadRecord> records_;
};

}  // namespace zolv_p2p
