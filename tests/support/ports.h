#pragma once

namespace tavrin::testing {

// A loopback port that nothing listens on: bound without listening, then closed.
int closed_port();

}  // namespace tavrin::testing
