// The session handshake on the wire: inits and acks, the conversation a first handshake opens,
// and a known identity coming back under a new network id.
#include <algorithm>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/uuid.hpp>
#include <zolv_runtime/text_time.hpp>

#include "network/loop_util.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {

using protocol::WireKind;

namespace {

// Used to compare key hex whatever its case, so "AB12" matches "ab12". The lambda takes unsigned
// char because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Answers a peer's init. The order is: replay or ignore if the session is agreed, check admission
// for a peer without a conversation, agree the session, send the ack, then set up or refresh the
// conversation. A return before the session step leaves the session unchanged.
asio::awaitable<void> NetworkLoop::on_handshake_init(const std::string& peer, std::span<const uint8_t> body) {
  log()->info("[ZOLV] Received handshake init from {}", short_peer(peer));
  bool agreed = false;
  agreed = co_await in_.sessions.read([&](const auto& v) { return v.is_agreed(peer); });
  // A session from an earlier run (a conversation restored from the database) is agreed again below.
  if (agreed) {
    // The same init again means our ack was lost: answer it again (same ack, same secret).
    auto again = book_.on_init_again(peer, body);
    // Nothing to replay means the init is not the one answered before. It is ignored, so an agreed
    // session is not replaced by a new init.
    if (again.empty()) {
      log()->info("[ZOLV] Already have conversation with {}! — ignoring duplicate handshake", short_peer(peer));
    }
    co_await carry_out(std::move(again));
    co_return;
  }
  // Read once, before anything changes. It decides both whether admission is needed and which
  // branch runs after the ack.
  const bool has_conv = co_await has_conversation(peer);
  auto init = protocol::read_handshake_init(body);
  if (!init) co_return;

  std::optional<std::string> claim;
  if (!has_conv) {
    // Asked before the sessions are touched, so a refused peer gets no session and no ack. On
    // success it may also fill in the claim used below.
    if (auto refused = co_await admission(peer, init->sender_bundle, claim)) {
      log()->warn("{}", *refused);
      co_return;
    }
  }

  std::expected<protocol::HandshakeAck, std::string> ack = std::unexpected(std::string());
  {
    auto s = co_await in_.sessions.lock();
    ack = s->handle_handshake_init(peer, *init);
    // Claimed with the session, so a text the user writes meanwhile already reaches the claimant.
    if (ack && claim) s->set_claim(peer, *claim);
  }
  if (!ack) {
    log()->error("[ZOLV] Handshake init failed: {}", ack.error());
    co_return;
  }
  auto payload = protocol::build_payload(WireKind::KIND_HANDSHAKE_ACK, protocol::write_handshake_ack(*ack));
  // Recorded before sending because the payload is moved away on the next line. on_init_again
  // needs it to repeat the same ack if this one is lost.
  book_.init_answered_with(peer, body, payload);
  co_await send_payload(peer, std::move(payload));
  log()->info("[ZOLV] Sent handshake ack to {}", short_peer(peer));

  // A known peer keeps its conversation and only its ratchets are saved again. A claimant gets no
  // conversation yet, since it has only named a contact's key. Anyone else gets a new one.
  if (has_conv) {
    co_await session_agreed_again(peer);
  } else if (claim) {
    co_await claim_conversation(peer, *claim);
  } else {
    co_await create_peer_conversation(peer, init->sender_bundle);
  }
  session_works(peer);
  // Runs after the conversation step, so a mapping just created already counts as linked and its
  // session is not among those that can be dropped.
  co_await bound_sessions();
}

// Finishes a handshake this side began. For a peer without a conversation the ack is checked
// first, then applied under the session lock; after that a conversation is created, claimed or
// refreshed. A repeated ack passes through without creating anything.
asio::awaitable<void> NetworkLoop::on_handshake_ack(const std::string& peer, std::span<const uint8_t> body) {
  log()->info("[ZOLV] Received handshake ack from {}", short_peer(peer));
  auto ack = protocol::read_handshake_ack(body);
  if (!ack) co_return;
  const bool has_conv = co_await has_conversation(peer);

  std::optional<std::string> claim;
  bool was_established = false;
  if (!has_conv) {
    // Checked before the session moves, so a refused ack leaves the init pending: it is sent
    // again after a while and the peer answers it again.
    bool has_entry = false;
    {
      auto s = co_await in_.sessions.lock();
      // The pointer is used only under this lock. The two facts needed later are copied out as
      // flags, because admission below waits and the session may change meanwhile.
      const PeerSession* held = s->find(peer);
      has_entry = held != nullptr;
      was_established = held != nullptr && held->state == SessionState::Established;
    }
    // An ack must match a session already held here. One from a peer with no entry is dropped
    // before it can open a conversation.
    if (!has_entry) {
      log()->warn("[ZOLV] Handshake ack note: {}", "No pending session for this peer");
      co_return;
    }
    // Checked here because admission looks contacts up by this key, and because a repeated ack
    // skips admission and its bundle check altogether.
    if (ack->responder_bundle.dh_public.size() != 32) {
      log()->warn("[ZOLV] Handshake ack note: {}", "Invalid DH key");
      co_return;
    }
    // A repeated ack of a session already agreed (a claimant's) changes nothing.
    if (!was_established) {
      if (auto refused = co_await admission(peer, ack->responder_bundle, claim)) {
        log()->warn("{}", *refused);
        co_return;
      }
    }
  }

  std::expected<void, std::string> done;
  bool was_agreed = false;
  {
    auto s = co_await in_.sessions.lock();
    const PeerSession* before = s->find(peer);
    // Read before the ack is applied, as applying it is what makes the session agreed. Afterwards
    // a first ack and a repeated one would look the same.
    was_agreed = s->is_agreed(peer);
    done = s->handle_handshake_ack(peer, *ack);
    if (done && claim) s->set_claim(peer, *claim);
    // A repeated ack is accepted by the session without a look at its keys: it must still carry
    // the key the session was agreed with.
    if (done && was_established && !has_conv &&
        !std::equal(before->peer_identity_key.begin(), before->peer_identity_key.end(),
                    ack->responder_bundle.dh_public.begin(), ack->responder_bundle.dh_public.end())) {
      // Turning success into an error makes the function return below, so the init is not marked
      // as answered and the session is not reported as working.
      done = std::unexpected(std::string("Invalid DH key"));
    }
  }
  if (!done) {
    log()->warn("[ZOLV] Handshake ack note: {}", done.error());
    co_return;
  }
  // Reached only once the ack was accepted. Each earlier return leaves the init open in the book.
  book_.init_answered(peer);
  // With a conversation and no agreed session, the restored one is refreshed. With neither a
  // conversation nor an established session, the peer is claimed or given a new one. A repeated
  // ack fits neither case, so no second conversation or event follows.
  if (has_conv && !was_agreed) {
    co_await session_agreed_again(peer);
  } else if (!has_conv && !was_established) {
    if (claim) {
      co_await claim_conversation(peer, *claim);
    } else {
      co_await create_peer_conversation(peer, ack->responder_bundle);
    }
  }
  session_works(peer);
  log()->info("[ZOLV] Session fully established with {}", short_peer(peer));
  co_await bound_sessions();
}

// Decides whether a peer without a conversation may go on. A returned text is the refusal, ready
// to log; nullopt admits the peer. A claim is set only when the key belongs to a known contact,
// and it names the conversation to link after proof.
asio::awaitable<std::optional<std::string>> NetworkLoop::admission(const std::string& peer,
                                                                   const protocol::PeerKeyBundle& bundle,
                                                                   std::optional<std::string>& claim) {
  // Cleared first, so a refusal or an unknown key cannot leave an older claim with the caller.
  claim.reset();
  if (auto problem = session::bundle_problem(bundle)) {
    co_return fmt::format("[ZOLV] Refusing handshake from {}: {}", short_peer(peer), *problem);
  }
  // A contact with this identity key: the same user back under a new network id (network ids are
  // new at every launch), or a contact added by the key it handed out. Or someone who merely
  // names that key: only proof links the conversation.
  const std::string key = zolv_crypto::hex_encode(bundle.dh_public);
  std::vector<std::string> conversations;
  {
    auto c = co_await in_.contacts.lock();
    // More than one contact can carry the same key, so all their conversations are gathered and
    // claim_for picks among them. The contacts lock is released before the next one is taken.
    for (const auto& contact : *c) {
      if (lower(contact.public_key_hex) == key) conversations.push_back(contact.conversation_id);
    }
  }
  if (!conversations.empty()) {
    // The conversation a peer had before is preferred to one added by key alone.
    auto p = co_await in_.peer_conversations.lock();
    claim = PeerBook::claim_for(peer, conversations, *p);
    // Returns ahead of the limit below, so a contact coming back is not held up by, and does not
    // use up, the allowance for new conversations.
    co_return std::nullopt;
  }
  // Asked last, when the bundle is sound and the key unknown, so refused bundles do not count
  // against the limit.
  if (!book_.allow_new_conversation(in_.now())) {
    co_return fmt::format("[ZOLV] Too many new conversations; dropping handshake from {}", short_peer(peer));
  }
  co_return std::nullopt;
}

// Opens a conversation for a peer whose key no contact has. Memory is filled first, then contact,
// mapping and ratchets are saved in one transaction, and the event comes last so that a listener
// finds the conversation in place.
asio::awaitable<void> NetworkLoop::create_peer_conversation(const std::string& peer,
                                                            const protocol::PeerKeyBundle& bundle) {
  const std::string conversation = zolv_crypto::new_uuid_v4();
  // Without a display name the first 8 characters of the id are used: "abcdefghij" becomes "Peer
  // abcdefgh".
  const std::string name = bundle.display_name ? sanitize_display_name(*bundle.display_name)
                                               : "Peer " + std::string(zolv_runtime::utf8_prefix_chars(peer, 8));
  co_await in_.peer_conversations.modify([&](auto& v) { v[peer] = conversation; });
  co_await in_.messages.modify([&](auto& v) { v[conversation] = {}; });
  const Contact contact{zolv_crypto::new_uuid_v4(), name, zolv_crypto::hex_encode(bundle.dh_public), conversation};
  co_await in_.contacts.modify([&](auto& v) { v.push_back(contact); });
  {
    // Sessions are locked before persistence, as in link_claimed and session_agreed_again; taking
    // them the other way round could deadlock. The session lock stays held through the commit, so
    // the ratchets cannot move on between the copy and the write.
    auto s = co_await in_.sessions.lock();
    auto states = s->serialize_ratchets(peer);
    auto db = co_await in_.persistence.lock();
    if (db->has_value()) {
      WriteTransaction tx(**db);
      (void)(*db)->save_contact(contact, peer);
      (void)(*db)->save_peer_conversation(peer, conversation);
      // Without ratchet states the contact and the mapping are still saved.
      if (states) {
        (void)(*db)->save_ratchet_state(conversation, "send", states->first.span());
        (void)(*db)->save_ratchet_state(conversation, "recv", states->second.span());
      }
      (void)tx.commit();
    }
  }
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = conversation;
  payload["display_name"] = name;
  payload["peer_id"] = peer;
  in_.app.emit("session-established", payload);
}

asio::awaitable<void> NetworkLoop::claim_conversation(const std::string& peer, const std::string& conversation) {
  // The session holds the claim (set with the handshake); this only tells the log.
  log()->info("[ZOLV] {} names the key of conversation {}; linked once it proves it", short_peer(peer),
              std::string(zolv_runtime::utf8_prefix_chars(conversation, 8)));
  // Nothing here awaits, so this statement is what makes the function a coroutine.
  co_return;
}

// Called for a peer that has proved its key. Without a claim, or when the peer is already mapped
// to the claimed conversation, nothing happens; otherwise the conversation moves to it.
asio::awaitable<void> NetworkLoop::proven(const std::string& peer) {
  std::optional<std::string> claim;
  claim = co_await in_.sessions.modify([&](auto& v) { return v.prove(peer); });
  if (!claim) co_return;
  if (co_await conversation_of(peer) == *claim) co_return;
  co_await link_claimed(peer, *claim);
}

// Hands an existing conversation to the peer that proved its key: mapping, sessions, database and
// then the event. If A held conversation c and B proves the key, A loses its mapping and session,
// and B is mapped to c with the history kept.
asio::awaitable<void> NetworkLoop::link_claimed(const std::string& peer, const std::string& conversation) {
  // The peers linked to the conversation before lose it, and the book forgets them.
  std::vector<std::string> old_peers;
  {
    auto p = co_await in_.peer_conversations.lock();
    // The list is worked out and applied under one lock, so nobody sees two peers mapped to the
    // conversation or none.
    old_peers = book_.on_proven(peer, conversation, *p).unlink;
    for (const auto& old : old_peers) p->erase(old);
    (*p)[peer] = conversation;
  }
  std::optional<Contact> contact;
  {
    auto c = co_await in_.contacts.lock();
    for (const auto& each : *c) {
      if (each.conversation_id == conversation) {
        // Copied, since the contact is needed for the database and the event after this lock is
        // gone.
        contact = each;
        break;
      }
    }
  }
  // try_emplace adds an empty list only if there is none, so existing messages survive the move. A
  // plain assignment, as for a new conversation, would wipe them.
  co_await in_.messages.modify([&](auto& v) { v.try_emplace(conversation); });
  {
    auto s = co_await in_.sessions.lock();
    // The old peers' sessions go first. Ratchets are saved by conversation and not by peer, so
    // from here on only the new peer's state belongs under this conversation.
    for (const auto& old : old_peers) s->remove_session(old);
    auto states = s->serialize_ratchets(peer);
    auto db = co_await in_.persistence.lock();
    if (db->has_value()) {
      WriteTransaction tx(**db);
      // Old mappings are removed and the new one saved in the same transaction, so a restart does
      // not find the conversation half moved.
      for (const auto& old : old_peers) {
        (void)(*db)->remove_peer_conversation(old);
      }
      (void)(*db)->save_peer_conversation(peer, conversation);
      if (contact) (void)(*db)->save_contact(*contact, peer);
      if (states) {
        (void)(*db)->save_ratchet_state(conversation, "send", states->first.span());
        (void)(*db)->save_ratchet_state(conversation, "recv", states->second.span());
      }
      (void)tx.commit();
    }
  }
  for (const auto& old : old_peers) {
    log()->info("[ZOLV] Conversation {} moved from {} to {}", std::string(zolv_runtime::utf8_prefix_chars(conversation, 8)),
                short_peer(old), short_peer(peer));
  }
  // No old peer means the conversation was not mapped to anyone else, as with a contact added by
  // key alone.
  if (old_peers.empty()) {
    log()->info("[ZOLV] Conversation {} linked to {}", std::string(zolv_runtime::utf8_prefix_chars(conversation, 8)),
                short_peer(peer));
  }
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = conversation;
  // Empty when no contact belongs to the conversation.
  payload["display_name"] = contact ? contact->display_name : std::string();
  payload["peer_id"] = peer;
  in_.app.emit("session-established", payload);
}

// Limits the sessions of peers that have no conversation, such as claimants that never prove their
// key. Sessions of mapped peers are passed along as linked and are not counted.
asio::awaitable<void> NetworkLoop::bound_sessions() {
  std::set<std::string, std::less<>> linked;
  co_await in_.peer_conversations.read([&](const auto& v) {
    // The ids are copied out first, so the mapping and the sessions are not locked at the same
    // time.
    for (const auto& [id, conversation] : v) linked.insert(id);
  });
  std::vector<std::string> dropped;
  dropped = co_await in_.sessions.modify([&](auto& v) { return v.drop_unlinked(linked, kMaxUnlinkedSessions); });
  // The book is told as well, so it does not keep handshake records for sessions that are gone.
  book_.sessions_dropped(dropped);
  for (const auto& peer : dropped) {
    log()->debug("[ZOLV] Session with {} dropped: too many peers without a conversation", short_peer(peer));
  }
}

// Saves the new ratchets for a peer that already has a conversation, then announces the session.
// Contact and mapping are unchanged and not written again.
asio::awaitable<void> NetworkLoop::session_agreed_again(const std::string& peer) {
  const auto conversation = co_await conversation_of(peer);
  // The mapping is looked up afresh and may have moved to another peer since the handshake began.
  if (!conversation) co_return;
  std::string name;
  {
    auto c = co_await in_.contacts.lock();
    for (const auto& each : *c) {
      if (each.conversation_id == *conversation) {
        name = each.display_name;
        break;
      }
    }
  }
  {
    auto s = co_await in_.sessions.lock();
    auto states = s->serialize_ratchets(peer);
    auto db = co_await in_.persistence.lock();
    // Ratchets are all there is to save here, so without them no transaction is opened.
    if (db->has_value() && states) {
      WriteTransaction tx(**db);
      (void)(*db)->save_ratchet_state(*conversation, "send", states->first.span());
      (void)(*db)->save_ratchet_state(*conversation, "recv", states->second.span());
      (void)tx.commit();
    }
  }
  log()->info("[ZOLV] Session with {} agreed again for conversation {}", short_peer(peer),
              std::string(zolv_runtime::utf8_prefix_chars(*conversation, 8)));
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = *conversation;
  payload["display_name"] = name;
  payload["peer_id"] = peer;
  in_.app.emit("session-established", payload);
}

// Begins a handshake from this side; on_handshake_ack completes it. The session created here is
// the entry that the ack is later matched against.
asio::awaitable<void> NetworkLoop::send_handshake_init(const std::string& peer) {
  protocol::HandshakeInit init;
  init = co_await in_.sessions.modify([&](auto& v) { return v.create_handshake_init(peer); });
  auto payload = protocol::build_payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(init));
  // Recorded before sending, while the payload is still whole; the next line moves it away. The
  // time lets the book tell how long the init has been waiting.
  book_.init_sent(peer, payload, in_.now());
  co_await send_payload(peer, std::move(payload));
  log()->info("[ZOLV] Handshake init sent to {} (on connection)", short_peer(peer));
  // An init can add a session for a peer without a conversation, so the limit is applied here too.
  co_await bound_sessions();
}

}  // namespace zolv_desktop_lib::network
