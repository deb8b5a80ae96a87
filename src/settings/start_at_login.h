#pragma once

#include "common/result.h"

namespace tavrin {

// The platform's start-at-login registration for the current user. The command line it registers (the shell with
// "--minimized") is fixed when the registration is made for the application.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  // Turns the registration on or off; turning off what is not registered succeeds.
  [[nodiscard]] virtual Status set_enabled(bool enabled) = 0;
};

}  // namespace tavrin
