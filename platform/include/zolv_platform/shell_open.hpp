#pragma once
// Opening a link outside the application: only web and mail links, checked here in the core
// whatever the page checked, and handed to the desktop's default handler (never loaded in a web
// view, no fallback).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zolv_platform {

// A link longer than this is refused (no real web or mail link needs more).
inline constexpr std::size_t kMaxExternalUrl = 8 * 1024;

inline constexpr std::string_view kLinkRefused = "Cannot open link: only http, https and mailto links are allowed";

// http/https with a host, or mailto with an address; scheme in any case; at most kMaxExternalUrl
// bytes; no control characters or blanks. Otherwise kLinkRefused.
std::expected<void, std::string> check_external_url(std::string_view url);

// What is handed to the desktop for a link that passes check_external_url: a web link as it is;
// a mail link as "mailto:" and its address only, since a query can name headers and attachments
// ("?attach=/etc/passwd") that the sender, not the user, would choose.
std::expected<std::string, std::string> external_url_to_open(std::string_view url);

// external_url_to_open, then g_app_info_launch_default_for_uri with the result as its one argument.
std::expected<void, std::string> open_external_url(std::string_view url);

}  // namespace zolv_platform
