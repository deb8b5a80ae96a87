#pragma once

namespace tavrin {

// Whether this machine may contribute idle compute. Fixed when the program is built; off in this version. Only
// the network client's own test build turns it on (TAVRIN_NETWORK_CLIENT_TEST_BUILD); the product refuses that
// build with a static assertion. Internal linkage, so the two builds never meet in one definition.
#ifdef TAVRIN_NETWORK_CLIENT_TEST_BUILD
constexpr bool DORMIQ_CONTRIBUTE_ENABLED = true;
#else
constexpr bool DORMIQ_CONTRIBUTE_ENABLED = false;
#endif

}  // namespace tavrin
