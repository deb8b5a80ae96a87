/*
 * Tests the login autostart entry on a freedesktop-style desktop. autostart_desktop_entry renders
 * the desktop entry text for a program path, and XdgAutostart writes that entry into an autostart
 * folder or removes it. launched_argv parses each entry back with GLib, so the tests check the
 * command a launcher would actually run rather than the quoting itself. Other cases pin the exact
 * text, the paths that are refused, the errors from folder and file operations, and how the folder
 * follows XDG_CONFIG_HOME and HOME.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/linux/xdg_autostart.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// The command line a session manager would run for the entry, read the way GLib reads it: the key file's string
// escapes, then field codes ("%%" is a literal percent; any other code expands to nothing here, as no files are
// passed), then shell-like quoting. Absent when any step refuses the entry.
std::optional<std::vector<std::string>> launched_argv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  // With no flags and a null error, an entry GLib cannot load leaves out empty instead of
  // reporting why.
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (exec) {
      std::string expanded;
      // Field codes are expanded by hand: "%%" becomes one percent sign, any other code is dropped
      // together with its letter, and a lone "%" at the end is dropped.
      for (const char* p = exec; *p; ++p) {
        if (*p != '%') {
          expanded += *p;
        } else if (p[1] != '\0') {
          if (p[1] == '%') expanded += '%';
          ++p;
        }
      }
      gchar** argv = nullptr;
      // g_shell_parse_argv undoes the shell-style quoting. If it fails, out stays empty, as it
      // also does when Exec is missing.
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        out.emplace();
        for (gchar** arg = argv; *arg; ++arg) out->push_back(*arg);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  // The key file is freed on every path, including the ones that produce no result.
  g_key_file_free(file);
  return out;
}

TEST(AutostartEntry, ExecStartsTheExactProgramPathMinimized) {
  // Each path carries something the quoting must survive: spaces, double quotes, a dollar sign,
  // backticks, backslashes, a trailing backslash, shell operators, multibyte UTF-8 or an
  // apostrophe.
  const std::vector<std::string> paths = {
      "/opt/tavrin/tavrin",
      "/home/a b/My Apps/tavrin",
      "/home/x/\"quoted\"/tavrin",
      "/home/x/$HOME/tavrin",
      "/home/x/`id`/tavrin",
      "/home/x/back\\slash/tavrin",
      "/home/x/back\\$slash\\\"/tavrin",
      "/home/x/trailing\\",
      "/home/x/semi;colon&amp|pipe/tavrin",
      "/home/x/caf\xC3\xA9 \xE2\x9C\x93/tavrin",
      "/home/x/it's/tavrin",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto entry = autostart_desktop_entry(path);
    ASSERT_THAT(entry, IsOk());
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\n")) << *entry;
    // Parsing the entry back must give exactly the path, unchanged, followed by the single
    // argument --minimized.
    EXPECT_EQ(launched_argv(*entry), (std::vector<std::string>{path, "--minimized"})) << *entry;
  }
}

TEST(AutostartEntry, ExactText) {
  // Inside the quotes ", `, $ and \ take a backslash, which the key file's own escaping doubles.
  EXPECT_THAT(autostart_desktop_entry("/a b/\"q\"/$x/`c`/d\\e"),
              IsOkAndHolds("[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Tavrin\n"
                           "Exec=\"/a b/\\\\\"q\\\\\"/\\\\$x/\\\\`c\\\\`/d\\\\\\\\e\" --minimized\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n"));
}

TEST(AutostartEntry, RefusesPathsItCannotWrite) {
  struct Case {
    std::string name;
    std::string path;
    std::string error_prefix;
  };
  // Each case checks only the start of the error message; whatever follows the prefix is not
  // compared.
  const std::vector<Case> cases = {
      {"line break", "/home/x/a\nb/tavrin", "start at login: the program path holds a control character: "},
      {"tab", "/home/x/a\tb/tavrin", "start at login: the program path holds a control character: "},
      {"not UTF-8", "/home/x/\xFF/tavrin", "start at login: the program path is not valid UTF-8: "},
      // A launcher looks for the program under the path as written, "%%" included, and would not find it.
      {"percent sign", "/home/x/100%/tavrin", "start at login: the program path holds a percent sign: "},
      {"percent sign at the end", "/home/x/tavrin%", "start at login: the program path holds a percent sign: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = autostart_desktop_entry(c.path);
    ASSERT_FALSE(entry.has_value());
    EXPECT_TRUE(entry.error().starts_with(c.error_prefix)) << entry.error();
  }
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "config/autostart";  // missing: enabling creates it
  XdgAutostart autostart(dir, "/opt/tavrin/tavrin");
  // The entry's file name is fixed, so entry_path is known before anything has been written.
  const fs::path entry = dir / "com.pellisk.tavrin.cabrane.desktop";
  EXPECT_EQ(autostart.entry_path(), entry);

  ASSERT_THAT(autostart.set_enabled(true), IsOk());
  // The file holds exactly the text autostart_desktop_entry produces for the same program path.
  EXPECT_EQ(read_text(entry), *autostart_desktop_entry("/opt/tavrin/tavrin"));
  // Enabling twice leaves one entry.
  ASSERT_THAT(autostart.set_enabled(true), IsOk());
  // Counting every file in the folder means a second file written beside the entry would also fail
  // this check.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  ASSERT_THAT(autostart.set_enabled(false), IsOk());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(autostart.set_enabled(false), IsOk()) << "nothing registered is not an error";
}

TEST(XdgAutostart, Failures) {
  TempDir tmp;
  // A regular file occupies the place of the autostart folder, so creating the folder fails, and
  // the error names the operation and the path.
  const fs::path dir = tmp.write("autostart", "a file where the folder belongs");
  XdgAutostart blocked(dir, "/opt/tavrin/tavrin");
  auto enabled = blocked.set_enabled(true);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(enabled.error().starts_with("create " + dir.string() + ": ")) << enabled.error();

  // An entry path that is a non-empty folder cannot be removed.
  const fs::path other = tmp.path() / "other";
  tmp.write("other/com.pellisk.tavrin.cabrane.desktop/x", "");
  auto disabled = XdgAutostart(other, "/opt/tavrin/tavrin").set_enabled(false);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().starts_with("remove " + (other / "com.pellisk.tavrin.cabrane.desktop").string() + ": "))
      << disabled.error();

  // A program path with a line break is refused, and no entry file is left in the folder.
  auto bad_path = XdgAutostart(tmp.path() / "third", "/a\nb").set_enabled(true);
  EXPECT_FALSE(bad_path.has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "third/com.pellisk.tavrin.cabrane.desktop"));
}

TEST(XdgAutostart, FolderFollowsXdgConfigHome) {
  TempDir home;
  // HOME points at a temporary folder, so the fallback location is known for every case below.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv xdg_config_home("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    std::string name;
    std::optional<std::string> xdg_config_home;
    fs::path expected;
  };
  // A blank or relative XDG_CONFIG_HOME falls back to HOME/.config/autostart; only an absolute
  // value replaces it, with autostart appended.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, home.path() / ".config/autostart"},
      {"blank", " ", home.path() / ".config/autostart"},
      {"relative is ignored", "cfg", home.path() / ".config/autostart"},
      {"absolute", "/etc/xdg-user", "/etc/xdg-user/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdg_config_home.set(c.xdg_config_home);
    EXPECT_EQ(xdg_autostart_dir(), c.expected);
  }
  // Unset again so that for_this_program resolves its folder under the temporary HOME.
  xdg_config_home.set(std::nullopt);

  // The program's own entry: this test binary, from the same folder.
  auto own = XdgAutostart::for_this_program();
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ(own->entry_path(), home.path() / ".config/autostart/com.pellisk.tavrin.cabrane.desktop");
  ASSERT_THAT(own->set_enabled(true), IsOk());
  auto argv = launched_argv(read_text(own->entry_path()));
  ASSERT_TRUE(argv.has_value());
  // The launched program is this test binary, and its path is read from /proc/self/exe.
  EXPECT_EQ(argv->at(0), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace tavrin
