#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "settings/start_at_login.h"

namespace tavrin {

// ${XDG_CONFIG_HOME:-~/.config}/autostart; a relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
[[nodiscard]] std::filesystem::path xdg_autostart_dir();

// The desktop entry that starts `executable` with "--minimized" at login. The path is quoted and escaped by the
// desktop entry rules; a path with a control character or a "%" cannot be written so that it starts, and is refused.
[[nodiscard]] Result<std::string> autostart_desktop_entry(const std::filesystem::path& executable);

// Start at login as the XDG autostart entry "com.pellisk.tavrin.cabrane.desktop".
class XdgAutostart final : public StartAtLogin {
 public:
  XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable)
      : dir_(std::move(autostart_dir)), executable_(std::move(executable)) {}

  // For the running program's file (or the one that replaced it), in the current user's autostart folder; fails
  // when the file is gone.
  [[nodiscard]] static Result<XdgAutostart> for_this_program();

  [[nodiscard]] Status set_enabled(bool enabled) override;

  [[nodiscard]] std::filesystem::path entry_path() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path executable_;
};

}  // namespace tavrin
