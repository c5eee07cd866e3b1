/*
 * Runs a Kademlia node on top of a Host: it answers requests from other peers and carries out its
 * own gets, puts, bootstraps and closest-peer searches. Inbound streams go to serve(), which reads
 * frames one by one and has answer() build replies from the routing table and the record store.
 * Outbound work runs as coroutines around lookup(), which starts an ask() per peer and collects
 * replies through a shared QueryState. Outcomes and routing changes share one event queue. Nothing
 * is locked: queries run on the host's executor, and calls that touch the state directly must not
 * overlap with them.
 */
#include "zolv_p2p/kad.hpp"

#include <deque>
#include <functional>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <zolv_runtime/executor_target.hpp>
#include <zolv_runtime/signal.hpp>

#include "log.hpp"
#include "zolv_p2p/kad_lookup.hpp"
#include "zolv_p2p/kad_message.hpp"
#include "zolv_p2p/kad_routing.hpp"
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace detail {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Resets a stream when its time is up, so every wait on it ends.
class StreamDeadline {
 public:
  // The handler shares ownership of the stream and the flag and uses nothing of this object, which
  // may be gone by the time it runs.
  StreamDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::shared_ptr<QuicStream> s)
      : timer_(std::make_shared<asio::steady_timer>(ex, after)), fired_(std::make_shared<bool>(false)) {
    timer_->async_wait([s = std::move(s), fired = fired_](std::error_code ec) {
      // Cancelling from the destructor arrives here as an error and leaves the stream alone.
      if (ec) return;
      *fired = true;
      if (*s) s->reset(0);
    });
  }
  ~StreamDeadline() { timer_->cancel(); }
  // Lets the caller tell a timeout from other stream errors, since the reset itself only shows up
  // as a failed read or write.
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

// Reads the next framed message. `buf` holds at most that frame: bytes of later pipelined
// requests stay in the stream, and the frame's buffer is sized to its announced length once the
// length prefix is in. With a budget, that length is leased from it into `*hold` before any of
// the body is taken; without room the read fails at once (the budget is shared with message
// requests, which wait for room; a table query can ask another peer). nullopt: the peer ended
// the stream between messages.
asio::awaitable<std::expected<std::optional<KadMessage>, std::string>> read_message(QuicStream& s, Bytes& buf,
                                                                                     ByteBudget* budget = nullptr,
                                                                                     ByteBudget::Lease* hold = nullptr) {
  std::optional<std::size_t> frame;  // prefix and body, once the prefix is complete
  for (;;) {
    std::size_t used = 0;
    auto m = decode_kad_frame(buf, &used);
    // An error means the bytes can never become a message; an empty optional only means that more
    // are needed.
    if (!m) co_return std::unexpected(m.error().message);
    if (*m) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      co_return std::move(*m);
    }
    if (!frame) {
      // decode_kad_frame refused a malformed or oversized prefix already.
      if (auto len = decode_uvarint(buf)) {
        // For a 300-byte body the prefix takes two bytes, read in two rounds, so the frame is 302
        // and the next round may take up to 300 bytes at once.
        frame = len->length + static_cast<std::size_t>(len->value);
        if (budget != nullptr) {
          auto lease = budget->try_acquire(*frame);
          if (!lease) co_return std::unexpected(std::string("no room for the request"));
          // The lease moves to the caller so that the room stays taken while the request is being
          // answered, not just while it is read.
          if (hold != nullptr) *hold = std::move(*lease);
        }
        buf.reserve(*frame);
      }
    }
    auto got = co_await s.peek();
    if (!got) co_return std::unexpected(got.error().message());
    if (got->empty()) {
      if (buf.empty()) co_return std::optional<KadMessage>{};
      // With part of a frame already in the buffer, the end of the stream is an error rather than
      // a normal finish.
      co_return std::unexpected(std::string("stream ended inside a message"));
    }
    // The prefix is taken a byte at a time, so nothing of the next frame is taken with it.
    const std::size_t take = std::min(frame ? *frame - buf.size() : std::size_t{1}, got->size());
    buf.insert(buf.end(), got->begin(), got->begin() + static_cast<std::ptrdiff_t>(take));
    s.consume(take);
  }
}

// Answers and replies that a query waits for.
struct QueryState {
  explicit QueryState(const asio::any_io_executor& ex) : wake(ex) {}
  struct Reply {
    PeerId peer;
    std::optional<KadMessage> message;  // nullopt: the request failed
  };
  // Used as a signal as well as a timeout: ask() queues its reply and cancels the timer to wake
  // the query. Shared ownership lets a late ask() still deposit its reply after the query has
  // ended.
  asio::steady_timer wake;
  std::deque<Reply> replies;
};

bool same_key(const std::optional<KadWireRecord>& r, const Bytes& key) { return r && r->key == key; }

}  // namespace

// Holds the state behind Kademlia. Its coroutines take a shared reference to it, so it can outlive
// the Kademlia object until they finish; `stopped` is what tells them to.
class KadImpl : public std::enable_shared_from_this<KadImpl> {
 public:
  KadImpl(std::shared_ptr<Host> h, KadConfig cfg)
      : host(std::move(h)),
        executor(host->executor()),
        config(std::move(cfg)),
        table(host->local_peer_id()),
        store(config.clock),
        event_ready(executor),
        event_room(executor) {}

  // Declaration order matters: executor and table are initialised from host, and store from
  // config, after the constructor parameters have been moved away.
  std::shared_ptr<Host> host;
  asio::any_io_executor executor;
  KadConfig config;
  KadRoutingTable table;
  KadRecordStore store;
  std::deque<KadEvent> events;
  zolv_runtime::Signal event_ready;
  zolv_runtime::Signal event_room;
  QueryId next_query = 0;
  bool stopped = false;
  std::vector<std::weak_ptr<QueryState>> queries;  // woken on shutdown

  // Tells whether the caller already runs on the host's strand. It is also false when the executor
  // is not a strand, and callers then spawn their work onto it.
  bool on_strand() const {
    auto* s = zolv_runtime::executor_target<asio::strand<asio::any_io_executor>>(executor);
    return s != nullptr && s->running_in_this_thread();
  }

  // Routing updates are advisory: when the queue is full the oldest one gives way.
  void push_update(KadRoutingUpdated ev) {
    if (stopped) return;
    if (events.size() >= config.event_capacity) {
      auto it = std::find_if(events.begin(), events.end(),
                             [](const KadEvent& e) { return std::holds_alternative<KadRoutingUpdated>(e); });
      // A queue full of query outcomes gives no slot away, so the new update is dropped instead.
      if (it == events.end()) return;
      events.erase(it);
    }
    events.emplace_back(std::move(ev));
    event_ready.notify();
  }

  // Query outcomes are never dropped: the query waits for room.
  asio::awaitable<void> emit(KadEvent ev) {
    auto self = shared_from_this();
    while (!stopped && events.size() >= config.event_capacity) co_await event_room.wait();
    // shutdown() wakes waiters while the queue may still be full, so the outcome is dropped here
    // instead of going beyond the capacity.
    if (stopped) co_return;
    events.push_back(std::move(ev));
    event_ready.notify();
  }

  std::optional<KadEvent> pop_event() {
    if (events.empty()) return std::nullopt;
    KadEvent ev = std::move(events.front());
    events.pop_front();
    // Taking an event frees a slot, so an emit() waiting for room is woken.
    event_room.notify();
    return ev;
  }

  // Events left over from before a shutdown are still handed out; nullopt then means the queue is
  // empty and closed, or that the wait was cancelled.
  asio::awaitable<std::optional<KadEvent>> take_event() {
    auto self = shared_from_this();
    while (events.empty() && !stopped) {
      co_await event_ready.wait();
      // Cancelled while waiting: leave the event for the next caller.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    co_return pop_event();
  }

  KadAddResult add_address(const PeerId& peer, const Multiaddr& address) {
    // An address that names a different peer would be filed under the wrong id.
    if (auto named = address.peer_id(); named && *named != peer) return KadAddResult::Refused;
    // An address made up of nothing but a peer id gives no way to dial.
    if (address.without_peer_id().empty()) return KadAddResult::Refused;
    switch (table.insert(peer, address)) {
      case KadRoutingTable::Outcome::Inserted:
        // find() cannot come back empty here, because the insert has just succeeded.
        push_update(KadRoutingUpdated{peer, table.find(peer)->addrs, true});
        return KadAddResult::Added;
      case KadRoutingTable::Outcome::AddressAdded:
        push_update(KadRoutingUpdated{peer, table.find(peer)->addrs, false});
        return KadAddResult::Updated;
      case KadRoutingTable::Outcome::Unchanged:
        // A known address counts as Updated for the caller but produces no event.
        return KadAddResult::Updated;
      // A full bucket refuses the newcomer; nothing is evicted to make room for it.
      case KadRoutingTable::Outcome::BucketFull:
      case KadRoutingTable::Outcome::IsLocal:
        break;
    }
    return KadAddResult::Refused;
  }

  KadPeer peer_info(const KadEntry& e) const {
    return KadPeer{e.peer, e.addrs,
                   host->is_connected(e.peer) ? KadConnectionType::Connected : KadConnectionType::NotConnected};
  }

  std::vector<KadPeer> closer_peers(const Bytes& key, const PeerId& asking) const {
    std::vector<KadPeer> out;
    // Asks for one entry more than needed because the asking peer may be among them and is
    // skipped: with a bucket size of 20, 21 entries minus the asker still give 20.
    for (const auto* e : table.closest(KadKey::from_bytes(key), kKadBucketSize + 1)) {
      if (e->peer == asking) continue;
      if (out.size() >= kKadBucketSize) break;
      out.push_back(peer_info(*e));
    }
    return out;
  }

  // ---- server ----

  // The answer to one inbound request; nullopt when the request gets none (the stream is reset
  // for a refused PUT_VALUE, and ADD_PROVIDER has no answer).
  std::optional<KadMessage> answer(const PeerId& from, const KadMessage& req, bool* refuse) {
    *refuse = false;
    KadMessage out;
    out.type = req.type;
    out.key = req.key;
    switch (req.type) {
      case KadMessageType::FindNode:
      case KadMessageType::GetProviders:  // no provider records here: closer peers only
        out.closer_peers = closer_peers(req.key, from);
        break;
      case KadMessageType::GetValue:
        if (auto r = store.get(req.key)) out.record = KadWireRecord{r->key, r->value, ""};
        out.closer_peers = closer_peers(req.key, from);
        break;
      case KadMessageType::PutValue: {
        // The key appears both in the request and in its record; a missing record or two different
        // keys refuse the store.
        if (!req.record || req.record->key != req.key) {
          *refuse = true;
          return std::nullopt;
        }
        // The expiry comes from this node's clock and configured lifetime, not from anything the
        // sender says.
        auto stored = store.put(KadRecord{req.record->key, req.record->value, std::nullopt,
                                          kad_expiry(config.clock(), static_cast<uint64_t>(config.inbound_record_ttl.count()))});
        if (!stored) {
          logging::logger(logging::kP2pKad)->debug("record from {} not stored: {}", from, stored.error().message);
          *refuse = true;
          return std::nullopt;
        }
        return req;  // the echo acknowledges the store
      }
      case KadMessageType::Ping:
        out.key.clear();
        break;
      case KadMessageType::AddProvider:
        return std::nullopt;
    }
    // Trim closer peers until the answer fits one message.
    while (!out.closer_peers.empty() && encode_kad_message(out).size() > kMaxKadMessage) out.closer_peers.pop_back();
    return out;
  }

  // Handles any number of requests on one stream, strictly one after the other. It ends when the
  // peer finishes, when a read or write fails, on a refused store, or when shutdown is noticed
  // before the next request.
  asio::awaitable<void> serve(QuicStream stream, PeerId peer, ByteBudget budget) {
    auto self = shared_from_this();
    auto s = std::make_shared<QuicStream>(std::move(stream));
    for (;;) {
      if (stopped) {
        s->reset(0);
        co_return;
      }
      // One request's bytes and their lease, given back once it is answered.
      Bytes buf;
      ByteBudget::Lease lease;
      std::expected<std::optional<KadMessage>, std::string> req;
      {
        // A peer that keeps a stream open without asking anything loses it.
        StreamDeadline idle(executor, config.request_timeout, s);
        // The deadline covers just this read, since its object goes out of scope right after;
        // answering and writing are not charged to it.
        req = co_await read_message(*s, buf, &budget, &lease);
      }
      if (!req) {
        logging::logger(logging::kP2pKad)->debug("kad request from {} unreadable: {}", peer, req.error());
        s->reset(0);
        co_return;
      }
      if (!*req) {
        s->close_write();
        co_return;
      }
      bool refuse = false;
      auto reply = answer(peer, **req, &refuse);
      if (refuse) {
        s->reset(0);
        co_return;
      }
      // ADD_PROVIDER gets no reply, but the stream stays open for further requests.
      if (!reply) continue;
      const auto frame = encode_kad_frame(*reply);
      // A peer that does not read its replies would otherwise hold this coroutine, and the lease
      // with it, without limit.
      StreamDeadline writing(executor, config.request_timeout, s);
      // write() yields an error code, so a true value means failure and ends the stream's service.
      if (co_await s->write(frame)) co_return;
    }
  }

  // ---- client ----

  // One request on its own stream: open, write, read one answer, close.
  asio::awaitable<std::expected<KadMessage, std::string>> exchange(PeerId peer, KadMessage request,
                                                                   std::vector<Multiaddr> addresses) {
    auto self = shared_from_this();
    // An unconnected peer needs addresses to dial: those learnt during the lookup are joined by
    // the ones in the routing table and given to the host before the stream is opened.
    if (!host->is_connected(peer)) {
      if (const auto* e = table.find(peer)) addresses.insert(addresses.end(), e->addrs.begin(), e->addrs.end());
      for (const auto& a : addresses) host->add_address(peer, a);
    }
    const auto started = Clock::now();
    auto opened = co_await host->open_stream(peer, config.protocol);
    if (!opened) co_return std::unexpected(opened.error());
    auto s = std::make_shared<QuicStream>(std::move(*opened));
    // Opening the stream counts towards the request's time: with a timeout of 10 s and 4 s spent
    // opening, 6 s remain for writing and reading. If nothing remains, the floor of 1 ms makes the
    // timer fire almost at once.
    const auto left = config.request_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    StreamDeadline deadline(executor, std::max(left, std::chrono::milliseconds(1)), s);
    const auto frame = encode_kad_frame(request);
    if (auto ec = co_await s->write(frame)) co_return std::unexpected(ec.message());
    Bytes buf;
    auto reply = co_await read_message(*s, buf);
    s->close_write();
    // The timer's reset shows up as a plain read error, so fired() supplies the real reason.
    if (!reply) co_return std::unexpected(deadline.fired() ? std::string("request timed out") : reply.error());
    if (!*reply) co_return std::unexpected(std::string("stream closed without an answer"));
    co_return std::move(**reply);
  }

  asio::awaitable<void> ask(PeerId peer, KadMessage request, std::vector<Multiaddr> addresses,
                            std::shared_ptr<QueryState> q) {
    auto self = shared_from_this();
    auto r = co_await exchange(peer, std::move(request), std::move(addresses));
    if (!r) logging::logger(logging::kP2pKad)->debug("kad request to {} failed: {}", peer, r.error());
    // A failed exchange is queued too, as a reply without a message: lookup() needs it to give the
    // peer up, and run_put() counts it towards the end of its wait.
    q->replies.push_back(QueryState::Reply{peer, r ? std::optional<KadMessage>(std::move(*r)) : std::nullopt});
    q->wake.cancel();
  }

  std::shared_ptr<QueryState> new_query() {
    auto q = std::make_shared<QueryState>(executor);
    // Ended queries leave expired entries behind; removing them here keeps the list from growing
    // with each query.
    std::erase_if(queries, [](const auto& w) { return w.expired(); });
    queries.push_back(q);
    return q;
  }

  // Waits for a reply or until `until`.
  static asio::awaitable<void> wait_reply(QueryState& q, Clock::time_point until) {
    // Cancelling a timer that nobody waits on wakes no one, so replies that came in earlier have
    // to be checked before sleeping.
    if (!q.replies.empty() || Clock::now() >= until) co_return;
    q.wake.expires_at(until);
    // Expiry and cancellation both end the wait without throwing; the caller learns which it was
    // from the replies and the clock.
    co_await q.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  using ReplyCheck = std::function<bool(const PeerId&, const KadMessage&)>;

  // An iterative lookup for `key`: sends `request` to the closest peers known and learnt, and
  // returns the closest that answered. `on_reply` sees every answer; true ends the lookup.
  asio::awaitable<std::vector<PeerId>> lookup(Bytes key, KadMessage request, ReplyCheck on_reply, bool* timed_out) {
    auto self = shared_from_this();
    const auto target = KadKey::from_bytes(key);
    KadLookup lk(target, kKadBucketSize, config.parallelism);
    for (const auto* e : table.closest(target, kKadBucketSize)) lk.add_candidate(e->peer);
    // Addresses of peers learnt from answers, for dialling them and for the table once they answer.
    std::map<PeerId, std::vector<Multiaddr>> learnt;
    // Peers asked and not yet settled, with the time each is given up on. A reply counts only
    // while its peer is still listed here.
    std::map<PeerId, Clock::time_point> pending;
    auto q = new_query();
    const auto deadline = Clock::now() + config.query_timeout;
    const auto& local = host->local_peer_id();
    bool stop = false;
    while (!stopped && !stop) {
      for (auto& p : lk.next()) {
        pending[p] = Clock::now() + config.request_timeout;
        auto it = learnt.find(p);
        auto addrs = it == learnt.end() ? std::vector<Multiaddr>{} : it->second;
        // Each request runs detached with its own copies of the message and addresses, so it may
        // outlast the lookup.
        asio::co_spawn(executor, ask(p, request, std::move(addrs), q), asio::detached);
      }
      if (lk.finished()) break;
      auto until = deadline;
      // Sleeps until the nearest limit: with the query ending at 60 s and requests expiring at 10
      // s and 12 s, it wakes at 10 s at the latest.
      for (const auto& [p, t] : pending) until = std::min(until, t);
      co_await wait_reply(*q, until);
      while (!q->replies.empty() && !stop) {
        auto r = std::move(q->replies.front());
        q->replies.pop_front();
        if (pending.erase(r.peer) == 0) continue;  // given up on already
        if (!r.message) {
          lk.failed(r.peer);
          table.remove(r.peer);  // frees its bucket slot for a peer that answers
          continue;
        }
        lk.succeeded(r.peer);
        // It answered on the protocol, so it serves the table: keep it.
        if (auto it = learnt.find(r.peer); it != learnt.end())
          for (const auto& a : it->second) add_address(r.peer, a);
        for (auto& cp : r.message->closer_peers) {
          // This node must not ask itself, and a peer without addresses could not be dialled.
          if (cp.id == local || cp.addrs.empty()) continue;
          // The address limit applies per peer across all answers of the lookup, not per answer,
          // and duplicates do not use it up.
          auto& known = learnt[cp.id];
          for (auto& a : cp.addrs)
            if (known.size() < kMaxKadPeerAddresses && std::find(known.begin(), known.end(), a) == known.end())
              known.push_back(a);
          lk.add_candidate(cp.id);
        }
        // Runs after the answer's peers have been merged; ending here leaves any further queued
        // replies unread.
        if (on_reply && on_reply(r.peer, *r.message)) stop = true;
        // Forget addresses of peers the lookup dropped, so `learnt` stays as bounded as it.
        std::erase_if(learnt, [&](const auto& kv) { return !lk.contains(kv.first); });
      }
      // Expiry is checked after the queued replies, so an answer that is already here counts even
      // if its time has just passed.
      const auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second <= now) {
          // A timeout fails the peer for this lookup only and leaves its routing table entry,
          // unlike a request that came back failed.
          lk.failed(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (now >= deadline) {
        // Running out of time does not discard anything: the peers that have answered so far are
        // still returned.
        if (timed_out) *timed_out = true;
        break;
      }
    }
    co_return lk.closest_succeeded();
  }

  asio::awaitable<void> run_get(QueryId id, Bytes key) {
    auto self = shared_from_this();
    // A record in the local store answers the query without any network traffic, and the event
    // then names no source peer.
    if (auto r = store.get(key)) {
      KadEvent ev = KadGetRecordFound{id, key, r->value, std::nullopt};
      co_await emit(std::move(ev));
      co_return;
    }
    if (table.size() == 0) {
      KadEvent ev = KadGetRecordNotFound{id, key, "no known peers"};
      co_await emit(std::move(ev));
      co_return;
    }
    std::vector<KadGetRecordFound> found;
    KadMessage req{KadMessageType::GetValue, key, std::nullopt, {}, {}};
    bool timed_out = false;
    // The check captures locals by reference, which works because the lookup is awaited here and
    // this frame outlives it.
    ReplyCheck check = [&](const PeerId& from, const KadMessage& m) {
      // An answer with no record, another key or an oversized value does not end the lookup; other
      // peers may still have a fitting one.
      if (!same_key(m.record, key) || m.record->value.size() > kMaxKadRecordValue) return false;
      found.push_back(KadGetRecordFound{id, key, m.record->value, from});
      return true;  // quorum one
    };
    co_await lookup(key, std::move(req), std::move(check), &timed_out);
    // Whether a record was found decides the outcome; the timeout only picks the wording when
    // there is none.
    if (found.empty()) {
      KadEvent ev = KadGetRecordNotFound{id, key, timed_out ? "query timed out" : "not found"};
      co_await emit(std::move(ev));
      co_return;
    }
    for (auto& f : found) {
      KadEvent ev = std::move(f);
      co_await emit(std::move(ev));
    }
  }

  // Works in two rounds: a FIND_NODE lookup finds the closest peers that answer, then each of them
  // is sent the record. A single confirmed store makes the put a success.
  asio::awaitable<void> run_put(QueryId id, KadRecord record) {
    auto self = shared_from_this();
    if (table.size() == 0) {
      KadEvent ev = KadPutRecordFinished{id, record.key, "no known peers", 0};
      co_await emit(std::move(ev));
      co_return;
    }
    KadMessage find{KadMessageType::FindNode, record.key, std::nullopt, {}, {}};
    bool timed_out = false;
    ReplyCheck none;
    auto peers = co_await lookup(record.key, std::move(find), std::move(none), &timed_out);
    if (peers.empty()) {
      KadEvent ev = KadPutRecordFinished{id, record.key, timed_out ? "query timed out" : "no peer answered", 0};
      co_await emit(std::move(ev));
      co_return;
    }
    KadMessage put{KadMessageType::PutValue, record.key, KadWireRecord{record.key, record.value, ""}, {}, {}};
    auto q = new_query();
    // No addresses are passed along: these peers have just answered, and exchange() falls back on
    // the routing table if a connection is gone.
    for (const auto& p : peers) asio::co_spawn(executor, ask(p, put, {}, q), asio::detached);
    std::size_t answered = 0;
    std::size_t stored = 0;
    // One deadline covers the whole round of stores, not each peer separately.
    const auto deadline = Clock::now() + config.request_timeout;
    while (!stopped && answered < peers.size() && Clock::now() < deadline) {
      co_await wait_reply(*q, deadline);
      while (!q->replies.empty()) {
        auto r = std::move(q->replies.front());
        q->replies.pop_front();
        // Failed requests count as answered, so the wait ends early once each peer has either
        // replied or failed.
        ++answered;
        // Peers acknowledge a store by echoing it, so only a reply that carries the same value
        // counts.
        if (r.message && r.message->record && r.message->record->value == record.value) ++stored;
      }
    }
    std::optional<std::string> error;
    // With 20 peers asked and 3 matching echoes, the event reports 3 and no error; this text
    // appears only when there were none.
    if (stored == 0) error = "quorum failed";
    KadEvent ev = KadPutRecordFinished{id, record.key, std::move(error), stored};
    co_await emit(std::move(ev));
  }

  // Searches for this node's own id. The point is the side effect: lookup() adds peers learnt from
  // answers to the routing table once they answer themselves.
  asio::awaitable<void> run_bootstrap(QueryId id) {
    auto self = shared_from_this();
    KadMessage find{KadMessageType::FindNode, host->local_peer_id().to_bytes(), std::nullopt, {}, {}};
    bool timed_out = false;
    ReplyCheck none;
    // Copied beforehand because `find` is moved in the same call below, and the order in which
    // arguments are evaluated is not fixed.
    auto key = find.key;
    auto peers = co_await lookup(std::move(key), std::move(find), std::move(none), &timed_out);
    std::optional<std::string> error;
    // A timeout is reported as an error even if some peers answered before it.
    if (timed_out) {
      error = "query timed out";
    } else if (peers.empty()) {
      error = "no peer answered";
    }
    KadEvent ev = KadBootstrapFinished{id, std::move(error), table.size()};
    co_await emit(std::move(ev));
  }

  // Gives its result straight to the caller, so it uses no query id and queues no event.
  asio::awaitable<std::vector<PeerId>> closest_peers(Bytes key) {
    auto self = shared_from_this();
    KadMessage find{KadMessageType::FindNode, key, std::nullopt, {}, {}};
    ReplyCheck none;
    co_return co_await lookup(std::move(key), std::move(find), std::move(none), nullptr);
  }

  // Sets `stopped` before waking anyone, since the waiters check it as soon as they resume.
  // Repeated calls do nothing, which lets the destructor follow an explicit shutdown. Queued
  // events, the routing table and the store stay readable.
  void shutdown() {
    if (stopped) return;
    stopped = true;
    host->remove_stream_handler(config.protocol);
    for (auto& w : queries)
      if (auto q = w.lock()) q->wake.cancel();
    queries.clear();
    event_ready.notify();
    event_room.notify();
  }
};

}  // namespace detail

std::shared_ptr<Kademlia> Kademlia::create(std::shared_ptr<Host> host, KadConfig config) {
  auto impl = std::make_shared<detail::KadImpl>(std::move(host), std::move(config));
  // The host keeps this handler while the implementation keeps the host, so a strong reference
  // here would form a cycle that frees neither.
  std::weak_ptr<detail::KadImpl> weak = impl;
  impl->host->set_stream_handler(impl->config.protocol,
                                 [weak](QuicStream s, PeerId peer, ByteBudget budget) -> asio::awaitable<void> {
    if (auto self = weak.lock()) return self->serve(std::move(s), std::move(peer), std::move(budget));
    // The node is gone but the stream handler was still called: reset the stream and return a
    // coroutine that does nothing, as the return type demands one.
    s.reset(0);
    return [](QuicStream) -> asio::awaitable<void> { co_return; }(std::move(s));
  });
  return std::shared_ptr<Kademlia>(new Kademlia(std::move(impl)));
}

// Running queries keep the implementation alive, so they have to be told to stop.
Kademlia::~Kademlia() { impl_->shutdown(); }

const KadConfig& Kademlia::config() const { return impl_->config; }

KadAddResult Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  return impl_->add_address(peer, address);
}

void Kademlia::remove_peer(const PeerId& peer) { impl_->table.remove(peer); }

std::expected<QueryId, KadError> Kademlia::bootstrap() {
  if (impl_->stopped) return std::unexpected(KadError{"kademlia shut down"});
  if (impl_->table.size() == 0) return std::unexpected(KadError{"no known peers"});
  // The counter is raised before use, so the first query gets id 1; the different kinds of query
  // share the sequence.
  const QueryId id = ++impl_->next_query;
  asio::co_spawn(impl_->executor, impl_->run_bootstrap(id), asio::detached);
  return id;
}

// Returns at once; the outcome arrives later as an event that carries this id.
QueryId Kademlia::get_record(std::vector<uint8_t> key) {
  const QueryId id = ++impl_->next_query;
  asio::co_spawn(impl_->executor, impl_->run_get(id, std::move(key)), asio::detached);
  return id;
}

std::expected<QueryId, KadError> Kademlia::put_record(KadRecord record) {
  if (impl_->stopped) return std::unexpected(KadError{"kademlia shut down"});
  // The record goes into the local store first, so one the store refuses is not sent to anybody,
  // and an accepted one stays here even if no peer takes it.
  if (auto r = impl_->store.put(record); !r) return std::unexpected(r.error());
  const QueryId id = ++impl_->next_query;
  asio::co_spawn(impl_->executor, impl_->run_put(id, std::move(record)), asio::detached);
  return id;
}

asio::awaitable<std::vector<PeerId>> Kademlia::get_closest_peers(std::vector<uint8_t> key) {
  auto impl = impl_;
  // On the strand the search is awaited directly; otherwise it is spawned on the host's executor,
  // so that the tables are touched only there while the caller waits on its own.
  if (impl->on_strand()) co_return co_await impl->closest_peers(std::move(key));
  auto op = asio::co_spawn(impl->executor, impl->closest_peers(std::move(key)), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<KadEvent>> Kademlia::next_event() {
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->take_event();
  auto op = asio::co_spawn(impl->executor, impl->take_event(), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Takes from the queue on the calling thread, without the hop to the executor that next_event()
// makes.
std::optional<KadEvent> Kademlia::try_next_event() { return impl_->pop_event(); }

std::vector<PeerId> Kademlia::routing_table_peers() const { return impl_->table.peers(); }

// Returns a copy, so later changes to the routing table do not affect it; an unknown peer gives an
// empty list.
std::vector<Multiaddr> Kademlia::addresses_of(const PeerId& peer) const {
  const auto* e = impl_->table.find(peer);
  return e ? e->addrs : std::vector<Multiaddr>{};
}

// This is the live store, not a snapshot: its contents change as peers and put_record() add
// records, and the reference is valid only as long as the implementation exists.
const KadRecordStore& Kademlia::store() const { return impl_->store; }

void Kademlia::shutdown() { impl_->shutdown(); }

}  // namespace zolv_p2p
