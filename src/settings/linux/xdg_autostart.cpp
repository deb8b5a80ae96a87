#include "settings/linux/xdg_autostart.h"

#include <system_error>

#include "common/text.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "common/os_error.h"
#include "settings/store.h"

namespace tavrin {
namespace fs = std::filesystem;

fs::path xdg_autostart_dir() {
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "autostart";
  return platform::home_dir().value_or(fs::path(".")) / ".config/autostart";
}

Result<std::string> autostart_desktop_entry(const fs::path& executable) {
  const std::string& path = executable.native();
  if (!is_valid_utf8(path)) return error("start at login: the program path is not valid UTF-8: " + utf8_lossy(path));
  // "%" starts a field code. Written as "%%" it is a valid entry, but launchers look for the program under the
  // path as written before the codes are expanded (GLib's among them) and never find it, so it is refused.
  if (path.find('%') != std::string::npos)
    return error("start at login: the program path holds a percent sign: " + utf8_lossy(path));
  // Exec is read in two passes: the key file's string escapes first, then shell-like quoting. So a character that
  // needs a quoting backslash gets that backslash doubled for the first pass.
  std::string quoted = "\"";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return error("start at login: the program path holds a control character: " + utf8_lossy(path));
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      default:
        quoted += c;
    }
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrin\n"
         "Exec=" +
         quoted +
         " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<XdgAutostart> XdgAutostart::for_this_program() {
  // The file a login would start: after an upgrade replaced the running one, the new one at the same path.
  auto executable = platform::executable_file();
  if (!executable) return error("start at login: " + executable.error());
  return XdgAutostart(xdg_autostart_dir(), std::move(*executable));
}

fs::path XdgAutostart::entry_path() const { return dir_ / (std::string(kAppIdentifier) + ".desktop"); }

Status XdgAutostart::set_enabled(bool enabled) {
  const fs::path entry = entry_path();
  if (!enabled) {
    std::error_code ec;
    if (!fs::remove(entry, ec) && ec) return error("remove " + entry.string() + ": " + os_error_text(ec));
    return {};
  }
  const std::string text = TRY(autostart_desktop_entry(executable_));
  TRY_STATUS(create_private_dirs(dir_));
  // Whole or not at all: a session manager reading a half-written entry would start nothing, or garbage.
  if (auto written = platform::write_private_file(entry, text, platform::FinalLink::Refuse); !written)
    return error("write " + entry.string() + ": " + written.error());
  return {};
}

}  // namespace tavrin
