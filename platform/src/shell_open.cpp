/*
 * Decides which links may leave the application and hands the accepted ones to the desktop's
 * default handler. Checking, rewriting and opening share one parser, so they accept the same set:
 * http and https with a host, and mailto with an address. Opening launches the rewritten target,
 * never the raw input.
 */
#include "zolv_platform/shell_open.hpp"

#include <gio/gio.h>

namespace zolv_platform {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  // Only ASCII letters change, so the result does not depend on the locale.
  for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return r;
}

std::unexpected<std::string> refused() { return std::unexpected(std::string(kLinkRefused)); }

// The parsed link when it passes; the caller unrefs it.
std::expected<GUri*, std::string> parse_external_url(std::string_view url, bool& mail) {
  if (url.empty() || url.size() > kMaxExternalUrl) return refused();
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and be refused
    // as control characters. Refusing 0 here also means the C string made below is not cut short.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return refused();
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return refused();
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return refused();

  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return refused();
  }
  mail = scheme == "mailto";
  bool ok;
  if (mail) {
    const char* path = g_uri_get_path(uri);
    ok = g_uri_get_host(uri) == nullptr && path != nullptr && path[0] != '\0';
  } else {
    const char* host = g_uri_get_host(uri);
    // `colon` is where the scheme ends, so "http:ann" fails for want of the two slashes.
    ok = url.substr(colon, 3) == "://" && host != nullptr && host[0] != '\0';
  }
  if (!ok) {
    g_uri_unref(uri);
    return refused();
  }
  return uri;
}

}  // namespace

std::expected<void, std::string> check_external_url(std::string_view url) {
  bool mail = false;
  auto uri = parse_external_url(url, mail);
  if (!uri) return std::unexpected(uri.error());
  g_uri_unref(*uri);
  return {};
}

std::expected<std::string, std::string> external_url_to_open(std::string_view url) {
  bool mail = false;
  auto uri = parse_external_url(url, mail);
  if (!uri) return std::unexpected(uri.error());
  g_uri_unref(*uri);
  if (!mail) return std::string(url);
  // The address as written, still percent-encoded (decoded, "%3F" would start a query again).
  const std::string_view rest = url.substr(url.find(':') + 1);
  // Drops the query and fragment, so a link cannot prefill other fields: "MAILTO:ann?subject=x"
  // becomes "mailto:ann". With neither present, find_first_of gives npos and the whole rest is
  // kept.
  return "mailto:" + std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  const auto target = external_url_to_open(url);
  if (!target) return std::unexpected(target.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(target->c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected("Cannot open link: " + message);
  }
  return {};
}

}  // namespace zolv_platform
