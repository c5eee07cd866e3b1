/*
 * Finds web links in text, strips their tracking parameters and cuts out their host part.
 * detect_urls splits the text at Unicode white space, tests each word with is_link and passes the
 * accepted ones through strip_tracking_params. All of it is plain string matching; no URL is
 * parsed.
 */
#include "zolv_desktop_lib/link_preview.hpp"

#include <algorithm>
#include <cstdint>

#include <zolv_crypto/utf8.hpp>

namespace zolv_desktop_lib::link_preview {
namespace {

// Shortest link the word rule accepts: "http://" plus a one-letter host, a dot and two letters.
constexpr std::size_t kMinLinkBytes = 11;

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scheme test is case-sensitive, and the dot may stand anywhere after it, even in the path.
bool is_link(std::string_view word) {
  if (word.size() < kMinLinkBytes) return false;
  if (!word.starts_with("http://") && !word.starts_with("https://")) return false;
  return word.find('.') != std::string_view::npos;
}

}  // namespace

std::vector<std::string> detect_urls(std::string_view text) {
  std::vector<std::string> links;
  std::size_t start = 0;
  std::size_t i = 0;
  auto end_word = [&](std::size_t end) {
    // Two spaces in a row give an empty word, which is skipped here.
    if (end > start) {
      const std::string_view word = text.substr(start, end - start);
      if (is_link(word)) links.push_back(strip_tracking_params(word));
    }
  };
  while (i < text.size()) {
    uint32_t cp = 0;
    std::size_t len = zolv_crypto::utf8::decode(text, i, cp);
    if (len == 0) {  // a stray byte is part of a word
      ++i;
      continue;
    }
    if (is_white_space(cp)) {
      end_word(i);
      start = i + len;
    }
    i += len;
  }
  end_word(text.size());
  return links;
}

// Names are compared whole and case-sensitively, and kept parameters stay in order with their
// bytes unchanged. If only a is listed, page?a=1&b=2 becomes page?b=2, and page?a=1 loses its
// question mark too.
std::string strip_tracking_params(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const std::string_view base = url.substr(0, q);
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));  // whatever follows a second "?" is dropped

  std::vector<std::string_view> kept;
  for (std::size_t from = 0;;) {
    const auto amp = query.find('&', from);
    const std::string_view param = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    const std::string_view name = param.substr(0, param.find('='));
    if (std::find(kTrackingParams.begin(), kTrackingParams.end(), name) == kTrackingParams.end()) kept.push_back(param);
    if (amp == std::string_view::npos) break;
    from = amp + 1;
  }
  std::string out(base);
  if (kept.empty()) return out;
  out += '?';
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '&';
    out += kept[k];
  }
  return out;
}

std::string extract_domain(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  // With no slash left, find gives npos and the whole rest is returned. A port stays in the
  // result.
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace zolv_desktop_lib::link_preview
