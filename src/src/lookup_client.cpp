/*
 * Holds the lookup service's settings and the pieces for talking to it over HTTPS: username check,
 * proof-of-work search, path encoding and the libcurl transfer. The settings live in one
 * process-wide slot behind a mutex; configure replaces them and service_config hands out a copy.
 * perform takes request.url as it stands and uses its config only for the base_url check and the
 * CA file. An HTTP error status still counts as a response; only setup and transfer failures
 * become HttpError.
 */
#include "zolv_desktop_lib/lookup_client.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <zolv_crypto/primitives.hpp>

#ifndef ZOLV_LOOKUP_BASE_URL
#define ZOLV_LOOKUP_BASE_URL ""
#endif

namespace zolv_desktop_lib::lookup {
namespace {

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold config_mutex while they use the returned reference.
ServiceConfig& config_slot() {
  static ServiceConfig config{ZOLV_LOOKUP_BASE_URL, ""};
  return config;
}

struct Body {
  std::string* out;
  std::size_t max;
  bool truncated = false;
};

// libcurl may call this many times per transfer. At most room bytes are added each time, so the
// size never passes max and the subtraction cannot wrap. With max 10 and 8 bytes stored, a 5-byte
// block adds 2 and sets truncated, while a 2-byte block just fits.
std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t len = size * n;
  const std::size_t room = body->max - body->out->size();
  if (len > room) {
    body->out->append(data, room);
    body->truncated = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  body->out->append(data, len);
  return len;
}

// curl_global_init has to finish before the first handle is made; call_once makes threads arriving
// together wait for it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Returns a copy taken under the lock, so a later configure does not change settings already
// handed out.
ServiceConfig service_config() {
  std::lock_guard lk(config_mutex());
  return config_slot();
}

void configure(ServiceConfig config) {
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  // A base URL set here no longer ends in a slash, whereas the compiled-in default is stored as
  // given.
  std::lock_guard lk(config_mutex());
  config_slot() = std::move(config);
}

// The limits count bytes, 3 to 32 inclusive. Upper-case letters are refused, not folded.
bool is_valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Finds the smallest nonce, up to and including max_nonce, for which SHA-256 of username:key:nonce
// starts with two zero bytes. About one hash in 65536 does, so expect many rounds; nullopt means
// the range was used up.
std::optional<uint64_t> find_pow_nonce(std::string_view username, std::string_view public_key_hex,
                                       uint64_t max_nonce) {
  std::string message;
  message.reserve(username.size() + public_key_hex.size() + 2 + 20);
  message.append(username).append(":").append(public_key_hex).append(":");
  const std::size_t prefix = message.size();
  for (uint64_t nonce = 0; nonce <= max_nonce; ++nonce) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), nonce).ptr;
    // Cuts off the previous digits and leaves the fixed prefix. The longest 64-bit decimal has 20
    // digits, which the reserve above allows for.
    message.resize(prefix);
    message.append(digits.data(), end);
    const auto digest = zolv_crypto::primitives::sha256(
        std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    if (digest[0] == 0 && digest[1] == 0) return nonce;
  }
  return std::nullopt;
}

// Works byte by byte: a slash becomes %2F and cannot split the path, and a two-byte UTF-8
// character becomes two escapes. Encoding twice would turn % into %25.
std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Codes not listed, such as 306 or 499, get the placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, const ServiceConfig& config) {
  if (config.base_url.empty()) return std::unexpected(HttpError{HttpFailure::ClientBuild, std::string(kNotConfigured)});
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpFailure::ClientBuild, "cannot create a transfer handle"});
  CURL* c = easy.get();

  std::array<char, CURL_ERROR_SIZE> error{};
  HttpResponse response;
  // body points into response, so response must stay in place until the transfer ends.
  Body body{&response.body, request.max_body};
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  // The chain stops at the first option that fails. Redirects are not followed, so a 3xx status
  // reaches the caller. CURLOPT_TIMEOUT is in seconds and covers the whole transfer; NOSIGNAL
  // keeps libcurl from using signals for timeouts, which matters with several threads.
  bool ok = curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  if (ok && !config.ca_file.empty()) {
    // The given CA alone: no system store beside it.
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  // Other methods go out as libcurl's default GET, and request.body is ignored.
  if (ok && request.method == "POST") {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    ok = headers && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body.c_str()) == CURLE_OK;
  }
  if (!ok) return std::unexpected(HttpError{HttpFailure::ClientBuild, error[0] ? error.data() : "invalid option"});

  const CURLcode rc = curl_easy_perform(c);
  // write_body returning 0 makes libcurl report a write error, so that code with truncated set
  // counts as success with a shortened body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
    return std::unexpected(HttpError{HttpFailure::Transfer, error[0] ? error.data() : curl_easy_strerror(rc)});
  }
  response.truncated = body.truncated;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace zolv_desktop_lib::lookup
