// The decoy vault: what the user sees is replaced by three invented chats while the real data
// stays untouched on disk, to come back at the next launch.
#include <sodium.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopState); }

void wipe_text(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

template <std::size_t N>
std::string random_hex() {
  std::array<uint8_t, N> bytes{};
  zolv_crypto::random_bytes(bytes);
  return zolv_crypto::hex_encode(bytes);
}

struct DecoyLine {
  int conversation;  // 0, 1 or 2
  const char* text;
  uint64_t offset_ms;
  bool is_mine;
  const char* status;
};

constexpr DecoyLine kDecoyLines[] = {
    {0, "Hey, are you coming for dinner Sunday?", 3'600'000, false, "read"},
    {0, "Yes! Want me to bring anything?", 3'540'000, true, "read"},
    {0, "Just yourself! See you at 6", 3'480'000, false, "read"},
    {1, "Meeting moved to 3pm tomorrow", 7'200'000, false, "delivered"},
    {1, "Got it, thanks", 7'140'000, true, "read"},
    {2, "Did you see the game last night?", 86'400'000, false, "read"},
    {2, "Yeah crazy ending!", 86'340'000, true, "read"},
};

}  // namespace

ZolvState::DecoyData ZolvState::generate_decoy_data(uint64_t now_ms) {
  static constexpr const char* kNames[3] = {"Mom", "Work Group", "Alex"};
  std::string ids[6];
  for (auto& id : ids) id = random_hex<16>();  // contacts 1-3, then conversations 1-3
  DecoyData d;
  for (int i = 0; i < 3; ++i) d.contacts.push_back(Contact{ids[i], kNames[i], random_hex<32>(), ids[3 + i]});
  for (const auto& line : kDecoyLines) {
    const std::string& conversation = ids[3 + line.conversation];
    const uint64_t at = now_ms > line.offset_ms ? now_ms - line.offset_ms : 0;
    d.messages[conversation].push_back(generate_decoy_message(conversation, line.text, at, line.is_mine, line.status));
  }
  d.unread_counts[ids[4]] = 1;
  return d;
}

asio::awaitable<void> ZolvState::activate_decoy_vault() {
  // A database being opened meanwhile would bring the real data back.
  auto serial = co_await init_mutex_.lock();
  {
    auto d = co_await decoy_active.lock();
    if (*d) co_return;  // already shown (verify_pin switched it on): the page's call changes nothing
  }
  log()->info("[ZOLV] Vault loaded");
  {
    // Between two payloads of the network loop: none is kept in the open after this, and none
    // handled in the open meets a database closed under it.
    auto gate = co_await peer_intake->gate.lock();
    if (peer_intake->mode.load() == PeerIntake::Mode::Open) peer_intake->mode.store(PeerIntake::Mode::OutOfSight);
    co_await decoy_active.assign(true);
    {
      auto db = co_await persistence.lock();  // closed; its files are not touched
      db->reset();
    }
  }
  {
    auto ci = co_await crypto_identity.lock();  // its secrets wipe themselves when dropped
    ci->reset();
  }
  co_await conversation_sessions.modify([&](auto& v) { v.clear(); });
  {
    auto c = co_await contacts.lock();
    for (auto& contact : *c) {
      wipe_text(contact.id);
      wipe_text(contact.display_name);
      wipe_text(contact.public_key_hex);
      wipe_text(contact.conversation_id);
    }
    c->clear();
  }
  {
    auto m = co_await messages.lock();
    for (auto& [id, list] : *m) {
      for (auto& message : list) {
        wipe_text(message.id);
        wipe_text(message.conversation_id);
        wipe_text(message.text);
        if (message.attachment_path) wipe_text(*message.attachment_path);
      }
    }
    m->clear();
  }
  co_await identity_ready.assign(false);
  co_await identity_info.modify([&](auto& v) { v.reset(); });
  co_await unread_counts.modify([&](auto& v) { v.clear(); });
  co_await peer_conversations.modify([&](auto& v) { v.clear(); });
  co_await crypto_stats.assign(CryptoStats{});

  const int64_t now = zolv_crypto::now_unix_millis();
  DecoyData decoy = generate_decoy_data(now > 0 ? static_cast<uint64_t>(now) : 0);
  co_await contacts.assign(std::move(decoy.contacts));
  co_await messages.assign(std::move(decoy.messages));
  co_await unread_counts.assign(std::move(decoy.unread_counts));
}

}  // namespace zolv_desktop_lib
