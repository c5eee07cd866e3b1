/*
 * Holds records in memory by key, up to a fixed number, and judges their expiry against a clock
 * passed in by the owner. A put checks sizes and expiry before it touches the map, a get drops the
 * record it finds expired, and a full sweep runs from put when a new key meets a full store.
 */
#include "zolv_p2p/kad_record.hpp"

namespace zolv_p2p {

// Saturates instead of overflowing: a ttl of UINT64_MAX gives KadInstant::max(), while 60 gives
// now plus one minute.
KadInstant kad_expiry(KadInstant now, uint64_t ttl_seconds) {
  using Dur = KadInstant::duration;
  const auto room = KadInstant::max() - now;  // non-negative for any instant the clock gives
  const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (room_seconds < 0 || ttl_seconds >= static_cast<uint64_t>(room_seconds)) return KadInstant::max();
  return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<int64_t>(ttl_seconds)));
}

KadRecordStore::KadRecordStore(KadClock clock, std::size_t max_records)
    : clock_(std::move(clock)), max_records_(max_records) {}

std::expected<void, KadError> KadRecordStore::put(KadRecord record) {
  if (record.key.empty()) return std::unexpected(KadError{"record key empty"});
  if (record.key.size() > kMaxKadRecordKey) return std::unexpected(KadError{"record key too long"});
  if (record.value.size() > kMaxKadRecordValue) return std::unexpected(KadError{"record value too large"});
  const auto now = clock_();
  if (record.is_expired(now)) return std::unexpected(KadError{"record already expired"});
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  // Replacing a key has already returned above, so the limit binds new keys alone. With
  // max_records_ at 0 there is nothing to sweep and the put fails.
  if (records_.size() >= max_records_ && remove_expired() == 0)
    return std::unexpected(KadError{"record store full"});
  // The key needs its own copy, because the record that holds it is moved in the same call.
  auto key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return {};
}

std::optional<KadRecord> KadRecordStore::get(std::span<const uint8_t> key) {
  auto it = records_.find(std::vector<uint8_t>(key.begin(), key.end()));
  if (it == records_.end()) return std::nullopt;
  if (it->second.is_expired(clock_())) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void KadRecordStore::remove(std::span<const uint8_t> key) { records_.erase(std::vector<uint8_t>(key.begin(), key.end())); }

std::size_t KadRecordStore::remove_expired() {
  const auto now = clock_();
  return std::erase_if(records_, [&](const auto& kv) { return kv.second.is_expired(now); });
}

}  // namespace zolv_p2p
