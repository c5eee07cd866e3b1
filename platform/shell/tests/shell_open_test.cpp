/*
 * Checks which links may leave the app and in what form. The first two tests run lists of URLs
 * through the check alone and expect either a value or one fixed refusal text. The last one
 * compares the string that would be handed to the system: web links unchanged, mail links cut down
 * to the address.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zolv_platform/shell_open.hpp>

namespace {

using zolv_platform::check_external_url;

TEST(ShellOpen, AllowsWebAndMailLinks) {
  // Schemes count in any letter case. The last entry is 20 + 8000 = 8020 characters long and must
  // still pass, so the length limit cannot be set below that.
  for (const std::string& url : std::vector<std::string>{"https://example.org/", "http://example.org", "HTTPS://EXAMPLE.ORG/a?b=c#d",
                                "HtTp://127.0.0.1:8080/x", "https://[::1]/", "mailto:someone@example.org",
                                "MAILTO:a@b.example?subject=hi", "https://example.org/" + std::string(8000, 'a')}) {
    EXPECT_TRUE(check_external_url(url).has_value()) << url;
  }
}

TEST(ShellOpen, RefusesEverythingElse) {
  // The prefix adds 20 characters to a tail that already fills the limit, so only the length can
  // be the reason for the refusal.
  const std::string too_long = "https://example.org/" + std::string(zolv_platform::kMaxExternalUrl, 'a');
  // The entry with "\0x" gives its length, 20 + 1 + 1 = 22, because without it the string would
  // end before the NUL byte and be an ordinary valid link.
  for (const std::string& url :
       std::vector<std::string>{std::string("javascript:alert(1)"), std::string("file:///etc/passwd"), std::string("data:text/html,<b>x</b>"),
        std::string("zolv://app/"), std::string("https://"), std::string("https:example.org"), std::string("http:/x"),
        std::string("mailto:"), std::string("ftp://example.org/"), std::string(""), std::string("example.org"),
        std::string("https://exa mple.org/"), std::string("https://example.org/\n"), std::string("https://example.org/\x7f"),
        std::string(" https://example.org/"), std::string("https://example.org/\0x", 22), std::string("mailto://"),
        too_long}) {
    const auto r = check_external_url(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "Cannot open link: only http, https and mailto links are allowed");
  }
  // The opening function has to refuse by itself, not only the check.
  EXPECT_FALSE(zolv_platform::open_external_url("file:///etc/passwd").has_value());
}

TEST(ShellOpen, MailLinksAreHandedOverAsTheAddressOnly) {
  struct Case {
    std::string url;
    std::string handed;
  };
  const Case cases[] = {
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"mailto:a@b.example?attach=/etc/passwd", "mailto:a@b.example"},
      {"MAILTO:a@b.example?subject=hi&body=x", "mailto:a@b.example"},
      {"mailto:a@b.example?to=c@d.example&cc=e@f.example", "mailto:a@b.example"},
      {"mailto:a@b.example#?attach=/etc/passwd", "mailto:a@b.example"},
      // An encoded "?" is part of the address and stays encoded.
      {"mailto:a%3Fattach=x@b.example?attach=/etc/passwd", "mailto:a%3Fattach=x@b.example"},
      {"mailto:a@b.example,c@d.example", "mailto:a@b.example,c@d.example"},
      // Web links go as they are, query and fragment included.
      {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
      {"HTTP://example.org/?mailto:x", "HTTP://example.org/?mailto:x"},
  };
  for (const auto& c : cases) {
    const auto r = zolv_platform::external_url_to_open(c.url);
    ASSERT_TRUE(r.has_value()) << c.url;
    EXPECT_EQ(*r, c.handed) << c.url;
  }
  // Nothing is left before the "?" or "#", so these are refused; an address given only in "to="
  // does not count.
  for (const char* url : {"mailto:?attach=/etc/passwd", "mailto:#x", "mailto:?to=a@b.example"}) {
    const auto r = zolv_platform::external_url_to_open(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), zolv_platform::kLinkRefused);
  }
}

}  // namespace
