#pragma once

#include <optional>
#include <string>

#include "platform/child_process.h"

namespace tavrin::testing {

// An X server (Xvfb) for one test alone, so that no other test's window covers what it captures or takes its
// input. `name()` is empty when none could be started.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Ends the server now, as the end of a desktop session does; every client loses its connection.
  void end();

 private:

  std::optional<platform::ChildProcess> server_;
  std::string name_;
};

}  // namespace tavrin::testing
