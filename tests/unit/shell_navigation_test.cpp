/*
 * Tests the desktop shell's address rules and its fixed window setup. app_table_path turns an
 * address on the app's own scheme and host into the path looked up in the embedded asset table, or
 * gives nothing. judge_navigation decides whether to load an address in the window, open it
 * outside, or refuse it, from the address, whether it asks for a new window, whether the user
 * started it, and the cloud address, which is empty when not in cloud mode. build_shell_context
 * supplies the identity, window geometry, start address, assets and icons.
 */
#include <gtest/gtest.h>

#include "shell_context/navigation.hpp"
#include "shell_context/shell_context.hpp"

using namespace kv::shell;

// Scheme and host match without regard to case, but the path keeps its case ("/Index.html"). Query
// and fragment are dropped, and a bare host maps to "/". The host must be exactly app, so a longer
// host or one with a user part gives nothing, as does an address missing "//".
TEST(ShellNavigation, RequestsMapToExactTablePaths) {
  struct Case { const char* uri; std::optional<std::string> path; };
  for (const auto& c : {Case{"kestrova://app/index.html", "/index.html"},
                        {"kestrova://app/views/pos.html?x=1", "/views/pos.html"},
                        {"kestrova://app/lang/es.json#top", "/lang/es.json"},
                        {"kestrova://app/assets/css/fonts/bootstrap-icons.woff2?24e3eb84d0bcaf83d77f904c78ac1f47",
                         "/assets/css/fonts/bootstrap-icons.woff2"},
                        {"KESTROVA://APP/Index.html", "/Index.html"},
                        {"kestrova://app", "/"},
                        {"kestrova://app?x", "/"},
                        {"kestrova://app.evil/index.html", std::nullopt},
                        {"kestrova://app@evil/index.html", std::nullopt},
                        {"kestrova:app/index.html", std::nullopt},
                        {"https://app/index.html", std::nullopt},
                        {"/index.html", std::nullopt}})
    EXPECT_EQ(app_table_path(c.uri), c.path) << c.uri;
}

// App pages load only in the existing window, and about:blank loads. The cloud address loads only
// over https on the exact host, ignoring host case, even when the cloud address itself is http.
// Outside http, https, mailto and tel open outside only when the user started them. Every other
// scheme is refused.
TEST(ShellNavigation, VerdictsByAddress) {
  const std::string_view cloud = "https://nube.kestrova.com";
  // An empty cloud_url in a case means the shell is not in cloud mode.
  struct Case { const char* uri; bool new_window; bool user; std::string_view cloud_url; Verdict verdict; };
  for (const auto& c : {
           Case{"kestrova://app/index.html", false, false, "", Verdict::Load},
           {"kestrova://app/index.html#/pos", false, true, "", Verdict::Load},
           {"kestrova://app/index.html", true, true, "", Verdict::Refuse},  // no second window
           {"about:blank", false, false, "", Verdict::Load},
           {"https://nube.kestrova.com/panel", false, false, cloud, Verdict::Load},
           {"https://NUBE.kestrova.com", false, false, cloud, Verdict::Load},
           {"https://nube.kestrova.com/panel", false, false, "", Verdict::Refuse},  // not cloud mode
           {"https://nube.kestrova.com.evil.net/", false, false, cloud, Verdict::Refuse},
           {"https://nube.kestrova.com@evil.net/", false, false, cloud, Verdict::Refuse},
           {"http://nube.kestrova.com/", false, false, cloud, Verdict::Refuse},
           {"http://nube.kestrova.com/", false, false, "http://nube.kestrova.com", Verdict::Refuse},
           {"https://dgii.gov.do/", false, true, "", Verdict::OpenOutside},
           {"https://dgii.gov.do/", true, true, "", Verdict::OpenOutside},
           {"http://example.com/", true, true, "", Verdict::OpenOutside},
           {"mailto:ventas@example.com", false, true, "", Verdict::OpenOutside},
           {"tel:+18095550100", false, true, "", Verdict::OpenOutside},
           {"HTTPS://dgii.gov.do/", false, true, "", Verdict::OpenOutside},
           {"https://dgii.gov.do/", false, false, "", Verdict::Refuse},  // a script, not the user
           {"ftp://example.com/file", false, true, "", Verdict::Refuse},
           {"file:///etc/passwd", false, true, "", Verdict::Refuse},  // a dropped file
           {"file:///home/u/a.png", false, false, "", Verdict::Refuse},
           {"javascript:alert(1)", false, true, "", Verdict::Refuse},
           {"data:text/html,<b>x</b>", false, true, "", Verdict::Refuse},
           {"sms:123", false, true, "", Verdict::Refuse},
           {"httpsx://x/", false, true, "", Verdict::Refuse},
       })
    EXPECT_EQ(judge_navigation({c.uri, c.new_window, c.user}, c.cloud_url), c.verdict) << c.uri;
}

TEST(ShellContext, FixedIdentityAndWindow) {
  auto context = build_shell_context();
  EXPECT_EQ(context.identity.product_name, "Kestrova");
  // The version is compared with the KV_VERSION build macro, so this check follows the build's
  // version.
  EXPECT_EQ(context.identity.version, KV_VERSION);
  EXPECT_EQ(context.identity.identifier, "com.kestrova.desktop");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Kestrova");
  EXPECT_EQ(start_uri(context), "kestrova://app/index.html");
  EXPECT_EQ(std::pair(context.window.width, context.window.height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(context.window.min_width, context.window.min_height), std::pair(1024, 680));
  EXPECT_TRUE(context.window.maximized && context.window.centered && context.window.resizable);
  // Equal data pointers show that the context refers to the embedded asset storage itself.
  EXPECT_EQ(context.assets.data(), kv::embedded::assets().data());
  EXPECT_EQ(context.icons.size(), 7u);
}
