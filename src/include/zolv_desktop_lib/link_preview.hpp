#pragma once
// Web links in a message text: found by plain word rules (no URL parsing), with tracking
// parameters taken out of their query. The front-end relies on the exact text results, so the
// rules are textual on purpose: a "#" fragment belongs to the last parameter, and a port or user
// information stays part of the domain.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_desktop_lib::link_preview {

// Query parameter names removed from links, compared case-sensitively.
inline constexpr std::array<std::string_view, 14> kTrackingParams = {
    "utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content", "fbclid", "gclid",
    "dclid",      "msclkid",    "twclid",       "mc_cid",   "mc_eid",      "ref",    "referrer"};

// Every word of `text` (split at Unicode white space) that is a link, cleaned, in text order.
std::vector<std::string> detect_urls(std::string_view text);

// The link without its tracking parameters.
std::string strip_tracking_params(std::string_view url);

// The text between the scheme and the first "/".
std::string extract_domain(std::string_view url);

}  // namespace zolv_desktop_lib::link_preview
