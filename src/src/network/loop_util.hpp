#pragma once
// What the network loop's files share: its logger, time and small text forms.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zolv_crypto/clock.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib::network {

inline std::shared_ptr<spdlog::logger> log() { return logging::logger(kLogTarget); }

// Unix milliseconds of the application's clock; 0 before the epoch.
inline uint64_t now_millis() { return static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis())); }

// At most `max_bytes` bytes of UTF-8 text, never splitting a character.
inline std::string cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// Each text in double quotes, for the "[...]" address lists of the log.
inline std::vector<std::string> quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("\"" + t + "\"");
  return out;
}

}  // namespace zolv_desktop_lib::network
