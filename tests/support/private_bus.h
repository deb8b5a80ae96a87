#pragma once

#include <string>

namespace tavrin::testing {

// The configuration of a D-Bus session bus of a test's own, listening in `listen_dir`: anyone may own any name,
// and no service is started on demand, so a name is owned only while the test keeps its owner running.
inline std::string private_bus_config(const std::string& listen_dir) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" +
         listen_dir + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace tavrin::testing
