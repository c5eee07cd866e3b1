/*
 * Decides which addresses belong to the page and serves the page's files to WebKit. The lookup
 * turns an address into a status, a type and a view of the bytes without calling WebKit; the
 * answering step wraps that result in a stream and adds the headers, for found and missing files
 * alike.
 */
#include "zolv_shell/app_scheme.hpp"

#include <string>

#include <glib.h>
#include <webkit2/webkit2.h>

namespace zolv_shell {

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppOrigin.size()) == kAppOrigin; }

SchemeResponse resolve_app_request(const zolv_platform::AssetTable& assets, std::string_view uri) {
  const SchemeResponse not_found{404, "text/plain; charset=utf-8", {}};
  const std::string text(uri);
  // The path stays as sent: a percent-encoded name is simply not found.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return not_found;
  const std::string scheme = g_uri_get_scheme(parsed) != nullptr ? g_uri_get_scheme(parsed) : "";
  const std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  const std::string path = g_uri_get_path(parsed) != nullptr ? g_uri_get_path(parsed) : "";
  const bool has_port = g_uri_get_port(parsed) != -1;
  const bool has_user = g_uri_get_userinfo(parsed) != nullptr;
  // The getters return pointers into parsed, so the parts had to be copied before this release.
  g_uri_unref(parsed);
  if (scheme != kScheme || host != "app" || has_port || has_user) return not_found;
  if (path.empty() || path.front() != '/') return not_found;
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  if (name.find('/') != std::string::npos) return not_found;
  const auto* asset = assets.find(name);
  if (asset == nullptr) return not_found;
  return SchemeResponse{200, asset->mime, asset->bytes};
}

void answer_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  // No destroy function is passed, because the bytes still belong to the caller.
  GInputStream* stream = g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
  const std::string mime(r.mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The headers are not released here because the response took them over; the stream and the
  // response are only this function's own references.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace zolv_shell
