// The network loop's per-peer bookkeeping: handshake inits, redials, rate limits and proofs.
#include "zolv_desktop_lib/peer_book.hpp"

#include <algorithm>

#include <zolv_crypto/primitives.hpp>

namespace zolv_desktop_lib::network {

// --- connections -------------------------------------------------------------------------------

void PeerBook::connected(std::string_view peer) {
  ++live_[std::string(peer)];
  // Only the due time is cleared. The backoff stays, so a peer that connects and drops again
  // without a working session still waits longer each time.
  if (auto r = redials_.find(peer); r != redials_.end()) r->second.due.reset();
}

void PeerBook::disconnected(std::string_view peer) {
  // The entry goes when its count reaches zero, so live_ holds positive counts only. A close for a
  // peer that is not counted is ignored.
  if (auto it = live_.find(peer); it != live_.end() && --it->second <= 0) live_.erase(it);
}

int PeerBook::live_connections(std::string_view peer) const {
  auto it = live_.find(peer);
  return it == live_.end() ? 0 : it->second;
}

// --- handshake, initiator side -------------------------------------------------------------------

bool PeerBook::init_held(std::string_view peer) const { return pending_inits_.find(peer) != pending_inits_.end(); }

// Decides only what to send. A new init is named in `init` but not stored here; init_sent records
// it once the payload exists.
PeerBook::Actions PeerBook::on_connection(std::string_view peer, bool session_pending, Instant now) {
  Actions out;
  if (auto p = pending_inits_.find(peer); p != pending_inits_.end()) {
    if (session_pending) {
      if (now - p->second.sent_at < kHandshakeRetryAfter) return out;  // already pending
      p->second.sent_at = now;
      out.send.push_back({std::string(peer), p->second.payload});
      return out;
    }
    // The session no longer waits for the answer to this init, so sending it again would be of no
    // use and a new one is asked for.
    pending_inits_.erase(p);
  }
  out.init.emplace_back(peer);
  return out;
}

void PeerBook::init_sent(std::string_view peer, std::vector<uint8_t> payload, Instant now) {
  auto it = pending_inits_.find(peer);
  if (it == pending_inits_.end()) {
    if (pending_inits_.size() >= kMaxPeerTimers) {
      // Room is made by dropping the init sent longest ago. A peer that already holds one replaces
      // it and evicts nobody.
      auto oldest = std::min_element(pending_inits_.begin(), pending_inits_.end(),
                                     [](const auto& a, const auto& b) { return a.second.sent_at < b.second.sent_at; });
      pending_inits_.erase(oldest);
    }
    it = pending_inits_.emplace(std::string(peer), PendingInit{}).first;
  }
  it->second = PendingInit{std::move(payload), now};
}

void PeerBook::init_answered(std::string_view peer) {
  if (auto it = pending_inits_.find(peer); it != pending_inits_.end()) pending_inits_.erase(it);
}

// Changes nothing and returns copies of the names: the loop can look up the sessions first, and
// tick can erase entries while it walks the list.
std::vector<std::string> PeerBook::inits_due(Instant now) const {
  std::vector<std::string> due;
  for (const auto& [peer, p] : pending_inits_) {
    if (now - p.sent_at >= kHandshakeRetryAfter) due.push_back(peer);
  }
  return due;
}

// --- handshake, responder side -------------------------------------------------------------------

PeerBook::Actions PeerBook::on_init_again(std::string_view peer, std::span<const uint8_t> init_body) const {
  Actions out;
  // The stored ack goes out again only if the body has the same SHA-256 as the one answered. An
  // empty result tells the caller that this init has not been answered.
  if (auto a = answered_inits_.find(peer);
      a != answered_inits_.end() && a->second.init_digest == zolv_crypto::primitives::sha256(init_body)) {
    out.send.push_back({std::string(peer), a->second.ack_payload});
  }
  return out;
}

void PeerBook::init_answered_with(std::string_view peer, std::span<const uint8_t> init_body,
                                  std::vector<uint8_t> ack_payload) {
  auto it = answered_inits_.find(peer);
  if (it == answered_inits_.end()) {
    if (answered_order_.size() >= kMaxAnsweredInits) {
      // answered_order_ holds each key of answered_inits_ once, in order of first answer; the two
      // must change together. A later answer to the same peer replaces the entry but keeps its
      // place in the order.
      answered_inits_.erase(answered_order_.front());
      answered_order_.pop_front();
    }
    answered_order_.emplace_back(peer);
    it = answered_inits_.emplace(std::string(peer), AnsweredInit{}).first;
  }
  it->second = AnsweredInit{zolv_crypto::primitives::sha256(init_body), std::move(ack_payload)};
}

// --- redials -------------------------------------------------------------------------------------

void PeerBook::schedule_redial(std::string_view peer, Instant now) {
  if (live_connections(peer) > 0) return;  // another connection to the peer is still up
  auto it = redials_.find(peer);
  if (it == redials_.end()) {
    if (redials_.size() >= kMaxPeerTimers) {
      // Forget a peer that has nothing scheduled, else the first one.
      auto idle = std::find_if(redials_.begin(), redials_.end(), [](const auto& r) { return !r.second.due; });
      redials_.erase(idle != redials_.end() ? idle : redials_.begin());
    }
    it = redials_.emplace(std::string(peer), Redial{}).first;
  }
  Redial& r = it->second;
  if (r.due) return;  // one redial at a time
  // The current backoff is used first and then doubled: starting from 4 s, successive redials wait
  // 4, 8 and 16 s, up to kRedialMax.
  r.due = now + r.backoff;
  r.backoff = std::min<std::chrono::seconds>(r.backoff * 2, kRedialMax);
}

void PeerBook::session_works(std::string_view peer) {
  // Dropping the entry also forgets the grown backoff, so the next loss starts from the initial
  // delay.
  if (auto it = redials_.find(peer); it != redials_.end()) redials_.erase(it);
}

std::optional<PeerBook::Instant> PeerBook::redial_due(std::string_view peer) const {
  auto it = redials_.find(peer);
  return it == redials_.end() ? std::nullopt : it->second.due;
}

// --- time ----------------------------------------------------------------------------------------

PeerBook::Actions PeerBook::tick(Instant now, const std::set<std::string, std::less<>>& pending_sessions) {
  Actions out;
  for (const auto& peer : inits_due(now)) {
    if (!pending_sessions.contains(peer)) {
      // The session is gone or already agreed, so this init has nothing left to wait for.
      pending_inits_.erase(peer);
      continue;
    }
    // sent_at is left alone, so the init stays due and goes out on the first tick after the peer
    // connects.
    if (live_connections(peer) == 0) continue;  // sent again once the peer is connected
    PendingInit& p = pending_inits_.find(peer)->second;
    p.sent_at = now;
    out.send.push_back({peer, p.payload});
  }
  for (auto& [peer, r] : redials_) {
    if (r.due && *r.due <= now) {
      // Cleared even if no dial follows, as schedule_redial refuses while a due time is set. The
      // entry remains and carries the doubled backoff.
      r.due.reset();
      if (live_connections(peer) == 0) out.dial.push_back(peer);
    }
  }
  return out;
}

// --- rate limits ---------------------------------------------------------------------------------

bool PeerBook::RateWindow::allow(Instant now) {
  while (!recent.empty() && now - recent.front() >= kRateWindow) recent.pop_front();
  // Refused calls are counted but not added to `recent`, so they do not lengthen the wait until
  // the window opens again.
  if (recent.size() >= limit) {
    ++suppressed;
    return false;
  }
  recent.push_back(now);
  return true;
}

bool PeerBook::allow_new_conversation(Instant now) { return new_conversations_.allow(now); }

std::optional<std::size_t> PeerBook::allow_payload_warning(Instant now) {
  if (!payload_warnings_.allow(now)) return std::nullopt;
  // Returns the count and sets it to zero in one step, so each suppressed warning is reported
  // once.
  return std::exchange(payload_warnings_.suppressed, 0);
}

// --- proof ---------------------------------------------------------------------------------------

std::optional<std::string> PeerBook::claim_for(std::string_view peer, const std::vector<std::string>& conversations,
                                               const std::map<std::string, std::string>& links) {
  if (conversations.empty()) return std::nullopt;
  for (const auto& [id, conversation] : links) {
    // A conversation linked to a different peer id is preferred, as it may be the same contact
    // under a new id. If none is, the first of the peer's list is taken.
    if (id != peer && std::find(conversations.begin(), conversations.end(), conversation) != conversations.end()) {
      return conversation;
    }
  }
  return conversations.front();
}

PeerBook::Actions PeerBook::on_proven(std::string_view peer, std::string_view conversation,
                                      const std::map<std::string, std::string>& links) {
  Actions out;
  for (const auto& [id, linked] : links) {
    // Collects every other id linked to the conversation. `links` is not changed, so removing
    // these links is left to whoever carries out the result.
    if (id != peer && linked == conversation) out.unlink.push_back(id);
  }
  for (const auto& old : out.unlink) forget(old);
  return out;
}

void PeerBook::sessions_dropped(const std::vector<std::string>& peers) {
  for (const auto& peer : peers) {
    pending_inits_.erase(peer);
    // Erased from the order list as well: a stale name there would take up a place and later be
    // evicted instead of a real entry. Redials and live counts stay.
    if (answered_inits_.erase(peer) > 0) std::erase(answered_order_, peer);
  }
}

// Drops inits, answers and redials, but not the live count, since the connection may still be open
// and its close has yet to be counted.
void PeerBook::forget(std::string_view peer) {
  if (auto it = pending_inits_.find(peer); it != pending_inits_.end()) pending_inits_.erase(it);
  if (auto it = answered_inits_.find(peer); it != answered_inits_.end()) {
    answered_inits_.erase(it);
    std::erase(answered_order_, peer);
  }
  if (auto it = redials_.find(peer); it != redials_.end()) redials_.erase(it);
}

}  // namespace zolv_desktop_lib::network
