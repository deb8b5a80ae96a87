#include "manifest/page_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::manifest {
namespace {

const char* name(Navigation navigation) {
  switch (navigation) {
    case Navigation::Allow:
      return "Allow";
    case Navigation::OpenInBrowser:
      return "OpenInBrowser";
    case Navigation::Refuse:
      return "Refuse";
    case Navigation::HandOver:
      return "HandOver";
  }
  return "?";
}

TEST(PagePolicy, BridgeAndNavigationFollowTheTwoWindowOrigins) {
  struct Case {
    std::string url;
    bool bridge;
    Navigation navigation;
  };
  const std::vector<Case> cases = {
      {"tavrin://localhost/index.html", true, Navigation::Allow},
      {"tavrin://localhost/", true, Navigation::Allow},
      {"tavrin://localhost", true, Navigation::Allow},
      {"http://127.0.0.1:8901/", true, Navigation::Allow},
      {"http://127.0.0.1:8901/settings?tab=2#x", true, Navigation::Allow},
      {"http://127.0.0.1:8901", true, Navigation::Allow},
      // Web links elsewhere leave for the system browser and never get the bridge.
      {"http://127.0.0.1:8899/", false, Navigation::OpenInBrowser},
      {"http://127.0.0.1:8902/", false, Navigation::OpenInBrowser},
      {"https://127.0.0.1:8901/", false, Navigation::OpenInBrowser},
      {"http://localhost:8901/", false, Navigation::OpenInBrowser},
      {"https://example.org/docs", false, Navigation::OpenInBrowser},
      {"HTTPS://EXAMPLE.ORG/", false, Navigation::OpenInBrowser},
      // What the URL opener would hand to a local program or file is dropped.
      {"http://127.0.0.1:89010/", false, Navigation::Refuse},  // no such port
      {"http://127.0.0.1:8901.evil/", false, Navigation::Refuse},
      {"http://user@127.0.0.1:8901/", false, Navigation::Refuse},
      {"http://127.0.0.1:8901@evil.com/", false, Navigation::Refuse},
      {"file:///etc/passwd", false, Navigation::Refuse},
      {"file:///home/user/evil.desktop", false, Navigation::Refuse},
      {"tavrin://localhost.evil/", false, Navigation::Refuse},
      {"tavrin://localhost:1/", false, Navigation::Refuse},
      {"smb://server/share", false, Navigation::Refuse},
      {"javascript:alert(1)", false, Navigation::Refuse},
      {"data:text/html,hi", false, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"mailto:a@b.c", false, Navigation::Refuse},
      {"https://example.org/\n--help", false, Navigation::Refuse},
      {"", false, Navigation::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(bridge_allowed_for(c.url), c.bridge);
    EXPECT_STREQ(name(navigation_decision(c.url)), name(c.navigation));
    EXPECT_EQ(navigation_allowed(c.url), c.navigation == Navigation::Allow);
  }
}

TEST(PagePolicy, LocalRequestsAreServedInTheOriginsNormalisedForm) {
  struct Case {
    std::string request;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"tavrin://localhost/index.html", "/index.html"},
      {"tavrin://localhost/", "/"},
      {"tavrin://localhost", "/"},
      {"tavrin://localhost?x=1", "/?x=1"},
      {"tavrin://localhost/a/b.css?v=2#top", "/a/b.css?v=2#top"},
      // Scheme and host in any case: the same origin the navigation policy lets the window go to.
      {"tavrin://LOCALHOST/index.html", "/index.html"},
      {"TAVRIN://LocalHost/index.html", "/index.html"},
      // Not the local origin.
      {"tavrin://localhost.evil/index.html", std::nullopt},
      {"tavrin://localhost:1/index.html", std::nullopt},
      {"tavrin://user@localhost/index.html", std::nullopt},
      {"tavrin:index.html", std::nullopt},
      {"other://localhost/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(local_request_path(c.request), c.path);
  }
}

TEST(PagePolicy, EveryLocalAddressTheWindowMayGoToIsServed) {
  for (const std::string url : {"tavrin://localhost/index.html", "tavrin://LOCALHOST/index.html",
                                "Tavrin://Localhost/", "tavrin://localhost", "tavrin://localhost:0/",
                                "tavrin://127.0.0.1/", "tavrin://localhost./", "http://127.0.0.1:8901/"}) {
    SCOPED_TRACE(url);
    const bool local_and_allowed = navigation_decision(url) == Navigation::Allow && url.find("8901") == std::string::npos;
    EXPECT_EQ(local_and_allowed, local_request_path(url).has_value());
  }
}

// The engine's origin gets the window and the bridge only while the engine on its port is ours; the check is
// asked for that origin alone (it reads /proc, and other pages have no owner to check).
TEST(PagePolicy, TheEngineOriginCountsOnlyWhileTheEngineIsOurs) {
  struct Case {
    std::string url;
    bool owned;
    bool bridge;
    Navigation navigation;
    int asked;  // how often the ownership check ran for the two decisions
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8901/", true, true, Navigation::Allow, 2},
      {"http://127.0.0.1:8901/", false, false, Navigation::HandOver, 2},
      {"http://127.0.0.1:8901/settings?x#y", false, false, Navigation::HandOver, 2},
      {"tavrin://localhost/index.html", false, true, Navigation::Allow, 0},
      {"http://127.0.0.1:8902/", false, false, Navigation::OpenInBrowser, 0},
      {"http://localhost:8901/", true, false, Navigation::OpenInBrowser, 0},
      {"file:///etc/passwd", true, false, Navigation::Refuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.owned ? " owned" : " not owned"));
    int asked = 0;
    const EngineOwned owned = [&] {
      ++asked;
      return c.owned;
    };
    EXPECT_EQ(bridge_allowed_for_page(c.url, owned), c.bridge);
    EXPECT_STREQ(name(navigation_decision(c.url, owned)), name(c.navigation));
    EXPECT_EQ(asked, c.asked);
  }
  // No check at all is no proof.
  EXPECT_FALSE(bridge_allowed_for_page("http://127.0.0.1:8901/", EngineOwned{}));
  EXPECT_STREQ(name(navigation_decision("http://127.0.0.1:8901/", EngineOwned{})), "HandOver");
}

TEST(PagePolicy, TheWindowReturnsToTheHandOverItLeftOrToOneBegunNow) {
  constexpr int64_t now = 1'800'000'000'000;
  struct Case {
    std::string leaving;
    std::string back_to;
  };
  const std::vector<Case> cases = {
      // The boot page that was handing over keeps its start, so its minute runs on.
      {"tavrin://localhost/index.html?handover=1799999990000", "tavrin://localhost/index.html?handover=1799999990000"},
      {"tavrin://LOCALHOST/index.html?handover=5", "tavrin://localhost/index.html?handover=5"},
      // Anything else begins a hand-over now: the engine's page, a boot page elsewhere, a start in the future or
      // not a plain number, an address on another origin that looks alike.
      {"http://127.0.0.1:8901/", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html?handover=1800000000001", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html?handover=12abc", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html?handover=-5", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html?handover=", "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/index.html?handover=99999999999999999999999",
       "tavrin://localhost/index.html?handover=1800000000000"},
      {"tavrin://localhost/other.html?handover=5", "tavrin://localhost/index.html?handover=1800000000000"},
      {"http://127.0.0.1:8901/index.html?handover=5", "tavrin://localhost/index.html?handover=1800000000000"},
      {"", "tavrin://localhost/index.html?handover=1800000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaving);
    EXPECT_EQ(hand_over_return_url(c.leaving, now), c.back_to);
  }
  // The address it sends the window to is one the window may go to and the asset map serves.
  EXPECT_EQ(navigation_decision(hand_over_url(now)), Navigation::Allow);
  EXPECT_EQ(local_request_path(hand_over_url(5)), "/index.html?handover=5");
}

}  // namespace
}  // namespace tavrin::manifest
