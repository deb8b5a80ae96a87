#include "stack/port_ownership.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using platform::ListeningSocket;

// The listeners seen now against those a proof found: a socket is told by its cookie, which the kernel never
// gives again, and by its inode only where a side lacks cookies (the /proc/net table has none).
TEST(ListenersAllProven, CookiesDecideAndInodesOnlyWithoutThem) {
  const std::vector<ListeningSocket> proven = {{100, 7}, {200, 8}};
  const struct {
    const char* name;
    std::vector<ListeningSocket> now;
    bool owned;
  } cases[] = {
      {"the proven listener", {{100, 7}}, true},
      {"both proven listeners", {{200, 8}, {100, 7}}, true},
      {"nothing listens", {}, false},
      {"a later socket that got the same inode", {{100, 9}}, false},
      {"a stranger beside ours", {{100, 7}, {300, 10}}, false},
      {"seen without cookies: by inode", {{200, 0}}, true},
      {"seen without cookies: another inode", {{300, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listeners_all_proven(c.now, proven), c.owned);
  }
  EXPECT_TRUE(listeners_all_proven({{100, 7}}, {{100, 0}})) << "a proof made without cookies";
  EXPECT_FALSE(listeners_all_proven({{100, 7}}, {})) << "no proof";
}

}  // namespace
}  // namespace tavrin
