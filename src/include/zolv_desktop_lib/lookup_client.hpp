#pragma once
// The identity lookup service: one HTTPS request per command over libcurl, and the pure pieces of
// its protocol (name form, proof of work, path encoding, reason phrases). The service lies outside
// the system, so its answers are bounded and every transfer verifies peer and host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zolv_desktop_lib::lookup {

// Where the service is. `base_url` is an https origin without a trailing slash (empty: not
// configured); `ca_file`, when set, replaces the system's trust store (tests only).
struct ServiceConfig {
  std::string base_url;
  std::string ca_file;
};

// The build's setting unless configure() replaced it.
ServiceConfig service_config();
void configure(ServiceConfig config);

inline constexpr std::string_view kNotConfigured = "identity lookup service not configured";

// Proof-of-work nonces are searched up to this one, inclusive.
inline constexpr uint64_t kMaxPowNonce = 10'000'000;
// A 2xx lookup body larger than this is refused rather than parsed.
inline constexpr std::size_t kMaxLookupBody = 1024 * 1024;
// Only this much of a failed registration's body is shown.
inline constexpr std::size_t kMaxErrorBody = 4 * 1024;

// "^[a-z0-9_-]{3,32}$".
bool is_valid_username(std::string_view name);

// The smallest nonce whose SHA-256 over "name:key_hex:nonce" opens with two zero bytes.
std::optional<uint64_t> find_pow_nonce(std::string_view username, std::string_view public_key_hex,
                                       uint64_t max_nonce = kMaxPowNonce);

// One path segment: every byte but ALPHA, DIGIT, "-", ".", "_", "~" as %XX (upper-case hex).
std::string percent_encode_segment(std::string_view s);

// The registered reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;  // sent with the JSON content type when not empty
  std::chrono::seconds timeout{10};
  // Bytes of the body kept; a longer body stops the transfer there (`truncated` is then set).
  std::size_t max_body = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;
};

enum class HttpFailure { ClientBuild, Transfer };
struct HttpError {
  HttpFailure kind;
  std::string text;
};

// Blocking: run it off the I/O threads. https only, no redirect followed, peer and host always
// verified.
std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, const ServiceConfig& config);

}  // namespace zolv_desktop_lib::lookup
