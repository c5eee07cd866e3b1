#include "zolv_platform/shell_open.hpp"

#include <gio/gio.h>

namespace zolv_platform {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return r;
}

std::unexpected<std::string> refused() { return std::unexpected(std::string(kLinkRefused)); }

}  // namespace

std::expected<void, std::string> check_external_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxExternalUrl) return refused();
  for (const char c : url) {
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
  bool ok;
  if (scheme == "mailto") {
    const char* path = g_uri_get_path(uri);
    ok = g_uri_get_host(uri) == nullptr && path != nullptr && path[0] != '\0';
  } else {
    const char* host = g_uri_get_host(uri);
    ok = url.substr(colon, 3) == "://" && host != nullptr && host[0] != '\0';
  }
  g_uri_unref(uri);
  if (!ok) return refused();
  return {};
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  if (auto r = check_external_url(url); !r) return r;
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected("Cannot open link: " + message);
  }
  return {};
}

}  // namespace zolv_platform
