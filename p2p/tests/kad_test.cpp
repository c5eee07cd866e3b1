/*
 * Tests the parts of Kademlia that need no network: the message codec and its framing, the routing
 * table, the lookup state machine and the record store. Nothing here opens a connection; the tests
 * call each part directly and play the role of the remote peers themselves. Peer ids come from a
 * seeded random source that the fixtures install, and expiry in the store tests runs on a clock
 * moved by hand. Expected orderings are computed by sorting on XOR distance to the target,
 * independently of the code under test.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/random.hpp>

#include "zolv_p2p/kad_lookup.hpp"
#include "zolv_p2p/kad_message.hpp"
#include "zolv_p2p/kad_record.hpp"
#include "zolv_p2p/kad_routing.hpp"
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces may separate the bytes for reading; the rest must be valid hex, as the result is
// dereferenced unchecked.
Bytes unhex(std::string_view h) {
  std::string s(h);
  std::erase(s, ' ');
  return *zolv_crypto::hex_decode(s);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Multiaddr addr(std::string_view s) { return *Multiaddr::parse(s); }

class KadCodec : public ::testing::Test {
 protected:
  // Declared before scoped, which refers to it and must be destroyed first. gtest builds a new
  // fixture for each test, so every test starts again from the same seed.
  zolv_crypto::DeterministicRandom rng{7};
  zolv_crypto::ScopedRandomSource scoped{rng};
};

TEST_F(KadCodec, RoundTripsEveryMessageKind) {
  const auto a = PeerId::random();
  const auto b = PeerId::random();
  std::vector<KadMessage> cases;
  cases.push_back(KadMessage{KadMessageType::FindNode, a.to_bytes(), std::nullopt,
                             {KadPeer{a, {addr("/ip4/127.0.0.1/udp/4001/quic-v1")}, KadConnectionType::Connected},
                              KadPeer{b, {addr("/ip6/::1/udp/5/quic-v1"), addr("/ip4/10.0.0.1/udp/6/quic-v1")}}},
                             {}});
  cases.push_back(KadMessage{KadMessageType::GetValue, text("/zolv/k1"),
                             KadWireRecord{text("/zolv/k1"), text("value"), "2024-01-01T00:00:00Z"},
                             {KadPeer{b, {}}}, {}});
  // The record has an empty value and an empty time. It must come back as a present record with
  // empty fields, not as a missing one.
  cases.push_back(KadMessage{KadMessageType::PutValue, text("/zolv/k1"), KadWireRecord{text("/zolv/k1"), {}, ""}, {}, {}});
  cases.push_back(KadMessage{KadMessageType::GetProviders, text("cid"), std::nullopt, {}, {KadPeer{a, {}}}});
  cases.push_back(KadMessage{KadMessageType::Ping, {}, std::nullopt, {}, {}});
  // A default message has to survive as well, although it sets no field explicitly.
  cases.push_back(KadMessage{});
  for (const auto& m : cases) {
    const auto back = decode_kad_message(encode_kad_message(m));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m) << static_cast<int>(m.type);
  }
}

// PutValue is 0 in the Kademlia protocol, and protobuf leaves out zero values. The decoder must
// therefore read an absent type as PutValue and not as an error.
TEST_F(KadCodec, PutValueGoesOutWithoutTypeAndAMissingTypeReadsAsPutValue) {
  KadMessage put{KadMessageType::PutValue, text("k"), KadWireRecord{text("k"), text("v"), ""}, {}, {}};
  const auto bytes = encode_kad_message(put);
  ASSERT_FALSE(bytes.empty());
  // 0x12 is 2 << 3 | 2, field 2 with a length.
  EXPECT_EQ(bytes[0], 0x12);  // field 2 (key) comes first: no type field
  // key "a", then clusterLevelRaw 0 (field 10) and an unknown fixed64 field, both ignored.
  const auto m = decode_kad_message(unhex("12 01 61 50 00 59 0102030405060708"));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->type, KadMessageType::PutValue);
  EXPECT_EQ(m->key, text("a"));
}

TEST_F(KadCodec, RefusesMalformedMessages) {
  const auto id = PeerId::random().to_bytes();
  Bytes peer_bad_id = unhex("42 04 0a 02 0000");
  Bytes big(kMaxKadMessage + 1, 0);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The inputs reach into nested messages too: 0x1a opens the record (field 3) and 0x42 a closer
  // peer (field 8). "1a 02 08 01" is well formed outside, with a record whose own key is a varint.
  const std::vector<Case> cases = {
      {"truncated key", unhex("12 05 6162")},
      {"type as bytes", unhex("0a 01 04")},
      {"unknown type", unhex("08 06")},
      {"key as varint", unhex("10 01")},
      {"record as varint", unhex("18 01")},
      {"record key as varint", unhex("1a 02 08 01")},
      {"peer as varint", unhex("40 01")},
      {"peer without id", unhex("42 02 12 00")},
      {"peer id not a multihash", peer_bad_id},
      {"peer connection as bytes", [&] {
         // The peer carries a genuine id, so the only thing wrong is field 3, sent as an empty
         // byte string (0x1a 0x00) instead of a varint. A length fits in one byte only below 128,
         // which holds for these short bodies.
         Bytes body{0x0a, static_cast<uint8_t>(id.size())};
         body.insert(body.end(), id.begin(), id.end());
         body.insert(body.end(), {0x1a, 0x00});
         Bytes m{0x42, static_cast<uint8_t>(body.size())};
         m.insert(m.end(), body.begin(), body.end());
         return m;
       }()},
      {"group wire type", unhex("0b")},
      {"field number zero", unhex("00 00")},
      {"over the size bound", big},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_kad_message(c.bytes).has_value()) << c.name;
}

TEST_F(KadCodec, BoundsWhatAPeerListCarries) {
  KadMessage m{KadMessageType::FindNode, text("x"), std::nullopt, {}, {}};
  // Both counts exceed their bounds, 25 peers and 12 addresses on the first. The surplus is
  // dropped and the message still reads, so a long list costs its tail and not the whole answer.
  for (int i = 0; i < 25; ++i) m.closer_peers.push_back(KadPeer{PeerId::random(), {}});
  for (int i = 0; i < 12; ++i)
    m.closer_peers[0].addrs.push_back(addr("/ip4/10.0.0." + std::to_string(i) + "/udp/1/quic-v1"));
  auto bytes = encode_kad_message(m);
  // A peer with an address we cannot read (a websocket code) keeps its readable ones.
  const auto other = PeerId::random().to_bytes();
  // Built by hand because a Multiaddr cannot hold the unreadable address: field 1 is the id, then
  // field 2 appears twice, first with the code c0 03 and then with a valid address.
  Bytes peer{0x0a, static_cast<uint8_t>(other.size())};
  peer.insert(peer.end(), other.begin(), other.end());
  peer.insert(peer.end(), {0x12, 0x02, 0xc0, 0x03});
  const auto readable = addr("/ip4/1.2.3.4/udp/9/quic-v1").to_bytes();
  peer.push_back(0x12);
  peer.push_back(static_cast<uint8_t>(readable.size()));
  peer.insert(peer.end(), readable.begin(), readable.end());
  Bytes one{0x42, static_cast<uint8_t>(peer.size())};
  one.insert(one.end(), peer.begin(), peer.end());

  const auto read = decode_kad_message(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->closer_peers.size(), kMaxKadMessagePeers);
  EXPECT_EQ(read->closer_peers[0].addrs.size(), kMaxKadPeerAddresses);
  // The addresses at the front of the list are kept here, whereas the routing table keeps the
  // newest.
  EXPECT_EQ(read->closer_peers[0].addrs[0], m.closer_peers[0].addrs[0]);

  const auto skipped = decode_kad_message(one);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  ASSERT_EQ(skipped->closer_peers.size(), 1u);
  ASSERT_EQ(skipped->closer_peers[0].addrs.size(), 1u);
  EXPECT_EQ(skipped->closer_peers[0].addrs[0].to_string(), "/ip4/1.2.3.4/udp/9/quic-v1");
}

TEST_F(KadCodec, FramesSplitAndBackToBack) {
  const KadMessage ping{KadMessageType::Ping, {}, std::nullopt, {}, {}};
  const KadMessage find{KadMessageType::FindNode, text("key"), std::nullopt, {}, {}};
  auto stream = encode_kad_frame(ping);
  const auto second = encode_kad_frame(find);
  stream.insert(stream.end(), second.begin(), second.end());

  std::size_t used = 0;
  auto first = decode_kad_frame(stream, &used);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, ping);
  // used holds the length of the first frame and marks where the second begins. The call then
  // overwrites it with a count relative to the subspan, which is why it is compared with
  // second.size() and not with the whole stream.
  auto next = decode_kad_frame(std::span(stream).subspan(used), &used);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, find);
  EXPECT_EQ(used, second.size());

  // Every proper prefix asks for more bytes.
  for (std::size_t n = 0; n < second.size(); ++n) {
    // Includes n = 0: no input at all is an incomplete frame, not an error.
    auto part = decode_kad_frame(std::span(second).first(n));
    ASSERT_TRUE(part.has_value()) << n;
    EXPECT_FALSE(part->has_value()) << n;
  }
  // A length over the bound is refused before the body arrives; so is a non-minimal prefix.
  EXPECT_FALSE(decode_kad_frame(encode_uvarint(kMaxKadMessage + 1)).has_value());
  // Zero written in two bytes.
  EXPECT_FALSE(decode_kad_frame(unhex("80 00")).has_value());
}

// ---- distance and routing table ----

TEST(KadRouting, DistanceIsXorOfSha256) {
  const auto a = KadKey::from_bytes(text("a"));
  const auto b = KadKey::from_bytes(text("b"));
  // SHA-256("a") = ca978112…, SHA-256("b") = 3e23e816…: first bytes differ in the top bit.
  EXPECT_EQ(a.hash()[0], 0xca);
  EXPECT_EQ(b.hash()[0], 0x3e);
  // 0xca ^ 0x3e is 11001010 ^ 00111110 = 11110100. The top bit is set, so the two keys share no
  // leading bits and the prefix length below is 0.
  EXPECT_EQ(a.distance(b)[0], 0xca ^ 0x3e);
  EXPECT_EQ(a.distance(b), b.distance(a));
  EXPECT_EQ(a.common_prefix_length(b), 0u);
  // A key shares all 256 bits with itself, so callers must expect a value one above the highest
  // bit index.
  EXPECT_EQ(a.common_prefix_length(a), 256u);
  EXPECT_EQ(a.distance(a), (std::array<uint8_t, 32>{}));
}

class KadTable : public ::testing::Test {
 protected:
  zolv_crypto::DeterministicRandom rng{11};
  zolv_crypto::ScopedRandomSource scoped{rng};
  // Drawn during member initialisation, so it has to follow scoped; declared earlier, it would not
  // come from the seeded source.
  PeerId local = PeerId::random();
  Multiaddr a1 = addr("/ip4/10.0.0.1/udp/1/quic-v1");
};

TEST_F(KadTable, BucketsByPrefixAndRefusesWhenFull) {
  // A bucket size of 2 lets a third peer overflow a bucket.
  KadRoutingTable table(local, 2);
  EXPECT_EQ(table.insert(local, a1), KadRoutingTable::Outcome::IsLocal);
  // Peers that differ from us in the first bit all fall in the last bucket.
  std::vector<PeerId> far;
  // Bucket 255 holds peers whose hash differs from ours in the first bit. About half of all random
  // ids do, so finding three takes around six draws.
  while (far.size() < 3) {
    auto p = PeerId::random();
    if (table.bucket_index(KadKey::from_peer(p)) == 255u) far.push_back(p);
  }
  EXPECT_EQ(table.insert(far[0], a1), KadRoutingTable::Outcome::Inserted);
  EXPECT_EQ(table.insert(far[1], a1.with_peer_id(far[1])), KadRoutingTable::Outcome::Inserted);
  // A full bucket turns the newcomer away and keeps the peers it has. The same peer gets in
  // further down, once far[0] has been removed.
  EXPECT_EQ(table.insert(far[2], a1), KadRoutingTable::Outcome::BucketFull);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.bucket_size(255), 2u);
  // The /p2p/ suffix is not kept, so the same address is not stored twice.
  EXPECT_EQ(table.insert(far[1], a1), KadRoutingTable::Outcome::Unchanged);
  EXPECT_EQ(table.find(far[1])->addrs, std::vector<Multiaddr>{a1});
  // The return value tells whether the peer was present, so the second removal gives false.
  EXPECT_TRUE(table.remove(far[0]));
  EXPECT_FALSE(table.remove(far[0]));
  EXPECT_EQ(table.insert(far[2], a1), KadRoutingTable::Outcome::Inserted);
  EXPECT_EQ(table.find(far[0]), nullptr);
}

TEST_F(KadTable, KeepsTheNewestAddressesUpToTheBound) {
  KadRoutingTable table(local);
  const auto p = PeerId::random();
  for (int i = 0; i < 12; ++i) {
    auto outcome = table.insert(p, addr("/ip4/10.0.0." + std::to_string(i) + "/udp/1/quic-v1"));
    // Dropping an old address to make room still counts as AddressAdded, so the outcome does not
    // reveal that the list was full.
    EXPECT_EQ(outcome, i == 0 ? KadRoutingTable::Outcome::Inserted : KadRoutingTable::Outcome::AddressAdded);
  }
  const auto& addrs = table.find(p)->addrs;
  ASSERT_EQ(addrs.size(), kMaxKadPeerAddresses);
  // Of the addresses .0 to .11 the last eight stay, .4 to .11, with the oldest in front.
  EXPECT_EQ(addrs.front().to_string(), "/ip4/10.0.0.4/udp/1/quic-v1");
  EXPECT_EQ(addrs.back().to_string(), "/ip4/10.0.0.11/udp/1/quic-v1");
}

TEST_F(KadTable, ClosestMatchesASortByDistance) {
  KadRoutingTable table(local);
  // Outcomes are ignored because inserts into a full bucket are refused, so fewer than 300 peers
  // may remain. The assertion below makes sure enough are left for the comparison to mean
  // something.
  for (int i = 0; i < 300; ++i) table.insert(PeerId::random(), a1);
  ASSERT_GT(table.size(), 40u);
  const auto target = KadKey::from_bytes(text("/zolv/k1"));
  // Sorting every stored peer gives the reference order. The table has to match it even though its
  // buckets are arranged around the local id and not around this target.
  auto all = table.peers();
  std::sort(all.begin(), all.end(), [&](const PeerId& x, const PeerId& y) {
    return KadKey::from_peer(x).distance(target) < KadKey::from_peer(y).distance(target);
  });
  const auto got = table.closest(target, kKadBucketSize);
  ASSERT_EQ(got.size(), kKadBucketSize);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->peer, all[i]) << i;
  // Asking for more peers than are stored returns them all.
  EXPECT_EQ(table.closest(target, 1000).size(), table.size());
}

// ---- lookup ----

class KadLookupTest : public ::testing::Test {
 protected:
  zolv_crypto::DeterministicRandom rng{13};
  zolv_crypto::ScopedRandomSource scoped{rng};
  KadKey target = KadKey::from_bytes(text("/zolv/k1"));

  // Orders peers by distance to the target, so that in the tests peers[0] is the closest and an
  // index is a rank.
  std::vector<PeerId> sorted(std::vector<PeerId> peers) const {
    std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
      return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
    });
    return peers;
  }
  std::vector<PeerId> random_peers(std::size_t n) const {
    std::vector<PeerId> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(PeerId::random());
    return out;
  }
};

TEST_F(KadLookupTest, AsksTheClosestFirstAtMostParallelismAtOnce) {
  // The lookup needs the 3 closest live peers to answer and keeps at most 2 requests in flight.
  KadLookup lk(target, 3, 2);
  auto peers = sorted(random_peers(5));
  // Added farthest first, so the order of asking cannot simply be the order of arrival.
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) lk.add_candidate(*it);
  lk.add_candidate(peers[0]);  // known already: ignored
  EXPECT_EQ(lk.known(), 5u);
  EXPECT_EQ(lk.next(), (std::vector<PeerId>{peers[0], peers[1]}));
  EXPECT_TRUE(lk.next().empty());  // two in flight
  lk.succeeded(peers[0]);
  // One answer frees one slot, so a single peer is returned while peers[1] is still pending.
  EXPECT_EQ(lk.next(), std::vector<PeerId>{peers[2]});
  // A failed peer makes room among the k closest for the next one.
  lk.failed(peers[1]);
  EXPECT_EQ(lk.next(), std::vector<PeerId>{peers[3]});
  lk.succeeded(peers[2]);
  // With peers[1] failed, the three closest are 0, 2 and 3, and peers[3] has not answered yet.
  EXPECT_FALSE(lk.finished());
  lk.succeeded(peers[3]);
  // The k closest live peers answered: peers[4] is never asked.
  EXPECT_TRUE(lk.next().empty());
  EXPECT_TRUE(lk.finished());
  EXPECT_EQ(lk.closest_succeeded(), (std::vector<PeerId>{peers[0], peers[2], peers[3]}));
  // Late or repeated outcomes change nothing.
  lk.succeeded(peers[1]);
  // peers[1] has already failed and peers[0] has already succeeded. The first outcome stands, so a
  // late reply cannot reorder a finished result.
  lk.failed(peers[0]);
  EXPECT_EQ(lk.closest_succeeded(), (std::vector<PeerId>{peers[0], peers[2], peers[3]}));
}

TEST_F(KadLookupTest, CloserPeersLearntLaterAreAskedBeforeFartherOnes) {
  // Two closest peers wanted, one request at a time.
  KadLookup lk(target, 2, 1);
  auto peers = sorted(random_peers(4));
  lk.add_candidate(peers[3]);
  EXPECT_EQ(lk.next(), std::vector<PeerId>{peers[3]});
  lk.add_candidate(peers[2]);
  lk.add_candidate(peers[0]);
  lk.succeeded(peers[3]);
  EXPECT_EQ(lk.next(), std::vector<PeerId>{peers[0]});
  lk.succeeded(peers[0]);
  // Two peers have answered, as many as wanted, but peers[2] is closer than peers[3] and so must
  // be tried before the lookup may end.
  EXPECT_EQ(lk.next(), std::vector<PeerId>{peers[2]});
  lk.failed(peers[2]);
  // Once peers[2] has failed, the two closest live peers are 0 and 3, and both have answered.
  EXPECT_TRUE(lk.finished());
  EXPECT_EQ(lk.closest_succeeded(), (std::vector<PeerId>{peers[0], peers[3]}));
  KadLookup empty(target);
  EXPECT_TRUE(empty.next().empty());
  // A lookup with no candidates is finished at once, or a query from an empty table would wait
  // forever.
  EXPECT_TRUE(empty.finished());
}

TEST_F(KadLookupTest, CandidatesAreBounded) {
  KadLookup lk(target, kKadBucketSize, 3);
  // The 500 candidates have to exceed the bound for this to test anything. Without a limit, peers
  // that keep naming others would make the lookup grow endlessly.
  for (const auto& p : random_peers(500)) lk.add_candidate(p);
  EXPECT_EQ(lk.known(), kKadBucketSize + kKadLookupCandidates);
}

// ---- record store ----

struct FakeClock {
  KadInstant now{};
  // The returned function reads now through this at each call, so advancing the field moves time
  // for the store. The FakeClock must therefore outlive the store and stay where it is.
  KadClock fn() {
    return [this] { return now; };
  }
};

TEST(KadStore, ExpiryIsHonoured) {
  FakeClock clock;
  clock.now = KadInstant{} + std::chrono::hours(1);
  KadRecordStore store(clock.fn());
  ASSERT_TRUE(store.put(KadRecord{text("/zolv/k1"), text("v1"), std::nullopt, kad_expiry(clock.now, 10)}));
  ASSERT_TRUE(store.put(KadRecord{text("/zolv/k2"), text("v2"), std::nullopt, std::nullopt}));
  // The record expires at 10 s: it is still served at 9 s and gone at exactly 10 s, so the expiry
  // instant itself counts as expired.
  clock.now += std::chrono::seconds(9);
  ASSERT_TRUE(store.get(text("/zolv/k1")).has_value());
  EXPECT_EQ(store.get(text("/zolv/k1"))->value, text("v1"));
  clock.now += std::chrono::seconds(1);
  EXPECT_FALSE(store.get(text("/zolv/k1")).has_value());
  // The expired record no longer counts towards the size.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.get(text("/zolv/k2")).has_value());
  // An expiry equal to the current time is refused on put, the same boundary that get() applies.
  const auto late = store.put(KadRecord{text("/zolv/k3"), text("v"), std::nullopt, clock.now});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "record already expired");
}

TEST(KadStore, ExpirySaturatesInsteadOfOverflowing) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(kad_expiry(now, 60), now + std::chrono::seconds(60));
  EXPECT_EQ(kad_expiry(now, 0), now);
  EXPECT_EQ(kad_expiry(now, UINT64_MAX), KadInstant::max());
  // 2^62 still fits a signed 64-bit count of seconds but overflows once scaled to nanosecond
  // ticks, so checking the seconds alone would miss it.
  EXPECT_EQ(kad_expiry(now, uint64_t{1} << 62), KadInstant::max());
  // A hundred years is about 3.15e9 s, below the roughly 9.2e9 s that 64-bit nanoseconds can hold,
  // so a long but valid lifetime must not wrap into the past.
  EXPECT_GT(kad_expiry(now, 100ull * 365 * 24 * 3600), now);
}

TEST(KadStore, BoundsRecordsKeysAndValues) {
  FakeClock clock;
  // Room for three records, so that the store can be filled below.
  KadRecordStore store(clock.fn(), 3);
  struct Case {
    Bytes key;
    std::size_t value_size;
    const char* error;
  };
  const std::vector<Case> refused = {
      {{}, 1, "record key empty"},
      {Bytes(kMaxKadRecordKey + 1, 'k'), 1, "record key too long"},
      {text("/zolv/big"), kMaxKadRecordValue + 1, "record value too large"},
  };
  // Refused records take no room: the three puts that follow still fit into a store of three.
  for (const auto& c : refused) {
    auto r = store.put(KadRecord{c.key, Bytes(c.value_size, 'v'), std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Both limits are inclusive: a key and a value of exactly the maximum size are accepted.
  EXPECT_TRUE(store.put(KadRecord{Bytes(kMaxKadRecordKey, 'k'), Bytes(kMaxKadRecordValue, 'v'), {}, {}}));
  EXPECT_TRUE(store.put(KadRecord{text("/zolv/a"), text("1"), {}, kad_expiry(clock.now, 5)}));
  EXPECT_TRUE(store.put(KadRecord{text("/zolv/b"), text("1"), {}, {}}));
  auto full = store.put(KadRecord{text("/zolv/c"), text("1"), {}, {}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "record store full");
  // Replacing a stored key needs no room; an expired record makes room.
  EXPECT_TRUE(store.put(KadRecord{text("/zolv/b"), text("2"), {}, {}}));
  EXPECT_EQ(store.get(text("/zolv/b"))->value, text("2"));
  // Moves the clock to the moment "/zolv/a" expires. The put below succeeds only because that
  // record gives up its place, which leaves the size at 3.
  clock.now += std::chrono::seconds(5);
  EXPECT_TRUE(store.put(KadRecord{text("/zolv/c"), text("1"), {}, {}}));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.get(text("/zolv/a")).has_value());
}

// The largest record a store accepts, with the longest key, fits one message with its key.
TEST(KadStore, LargestRecordFitsOneMessage) {
  // The key travels twice, once in the message and once in the record, so the message bound must
  // cover both copies, the value and the time string. Raising a record limit without it would let
  // the store accept records that no message can carry.
  KadMessage m{KadMessageType::GetValue, Bytes(kMaxKadRecordKey, 'k'),
               KadWireRecord{Bytes(kMaxKadRecordKey, 'k'), Bytes(kMaxKadRecordValue, 'v'), "2024-01-01T00:00:00.000Z"},
               {}, {}};
  EXPECT_LE(encode_kad_message(m).size(), kMaxKadMessage);
  EXPECT_TRUE(decode_kad_message(encode_kad_message(m)).has_value());
}

}  // namespace
}  // namespace zolv_p2p
