#pragma once
// The page's own origin, zolv://app/: every file comes from the unpacked asset table, every
// response carries the one content security policy, and nothing else is served.
#include <span>
#include <string_view>

#include <zolv_platform/embedded_assets.hpp>

struct _WebKitURISchemeRequest;

namespace zolv_shell {

inline constexpr std::string_view kScheme = "zolv";
inline constexpr std::string_view kAppOrigin = "zolv://app/";
inline constexpr std::string_view kIndexUri = "zolv://app/index.html";

// No 'unsafe-eval' (nothing needs it, and it would let injected text run as code) and no origin
// but the page's own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'";

// True for zolv://app/ and everything below it (the only place the view may go).
bool is_app_uri(std::string_view uri);

struct SchemeResponse {
  int status;  // 200 or 404
  std::string_view mime;
  std::span<const unsigned char> body;
};

// "/" is index.html; another path names one file of the table; any other host, a nested path or
// an unknown file is 404 with an empty body.
SchemeResponse resolve_app_request(const zolv_platform::AssetTable& assets, std::string_view uri);

// Finishes `request` with `response` under the one content security policy. The body is read in
// place, so it must outlive the request (the asset table and constants do).
void answer_scheme_request(_WebKitURISchemeRequest* request, const SchemeResponse& response);

}  // namespace zolv_shell
