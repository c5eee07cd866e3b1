// The sealed group identifier of an invite.
#include <blake3.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib::protocol {
namespace {

constexpr const char* kInviteKeyContext = "zolv-group-invite-v1";

}  // namespace

// BLAKE3's key-derivation mode mixes in the context string, so the same token used for another
// purpose gives an unrelated key. Changing kInviteKeyContext makes invites sealed earlier
// impossible to open.
zolv_crypto::SecretArray<32> derive_invite_key(std::string_view invite_token) {
  zolv_crypto::SecretArray<32> key;
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, kInviteKeyContext);
  blake3_hasher_update(&h, invite_token.data(), invite_token.size());
  blake3_hasher_finalize(&h, key.data(), key.size());
  sodium_memzero(&h, sizeof h);  // the hasher's state is the key's
  return key;
}

std::expected<std::string, std::string> seal_group_id(std::string_view group_id, std::string_view invite_token) {
  const zolv_crypto::SecretArray<32> key = derive_invite_key(invite_token);
  // The nonce is the start of the key, so whoever holds the token can rebuild both. AES-GCM needs
  // a fresh nonce for each message under a key, so a token must seal one group id only.
  const auto nonce = key.span().first<zolv_crypto::primitives::aes_gcm::kNonceSize>();
  const auto sealed = zolv_crypto::primitives::aes_gcm::encrypt(
      key.span(), nonce,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(group_id.data()), group_id.size()));
  if (!sealed) return std::unexpected("Encrypt group key: " + sealed.error().to_string());
  return zolv_crypto::hex_encode(*sealed);
}

}  // namespace zolv_desktop_lib::protocol
