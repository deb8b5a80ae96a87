// The reader of files in the user's folders, and every shell reader built on it, against what a hostile or
// unlucky user can leave in place of those files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/private_file.h"
#include "auth/session.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "dormiq-core/keys/key_storage.h"
#include "dormiq-core/keys/node_keys.h"
#include "dormiq-core/keys/stored_keys.h"
#include "dormiq-core/keys/system_key_places.h"
#include "locations/locations.h"
#include "onboarding/network_flows.h"
#include "platform/files.h"
#include "settings/settings_commands.h"
#include "settings/store.h"
#include "settings/ui_zoom.h"
#include "support/forked_child.h"
#include "support/hostile_files.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FinalLink;
using platform::UserFileError;
using testing::HostileFile;
using testing::TempDir;

// Runs `work` on a thread of its own and tells whether it returned within `limit`. A read that blocks for ever
// (a FIFO without a writer) then fails the test instead of hanging it; the blocked thread is left behind and owns
// everything it touches.
bool returns_within(std::function<void()> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// What lies under a name, without following it: a write over it shows as a change.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
  if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
  return text;
}

TEST(UserFileReader, TellsAMissingFileFromOneThatCannotBeRead) {
  TempDir dir;
  (void)dir.write("keys.json", "{}");
  fs::create_symlink(dir / "keys.json", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  (void)dir.write("plain", "x");
  struct Case {
    const char* name;
    std::string file;
    FinalLink final_link;
    std::optional<UserFileError::Kind> error;  // none: read
  };
  const Case cases[] = {
      {"missing", "absent.json", FinalLink::Refuse, UserFileError::Kind::Missing},
      {"missing folder", "no/such/file", FinalLink::Refuse, UserFileError::Kind::Missing},
      {"regular file", "keys.json", FinalLink::Refuse, std::nullopt},
      {"link refused", "link", FinalLink::Refuse, UserFileError::Kind::Unreadable},
      {"link followed", "link", FinalLink::Follow, std::nullopt},
      // Something is there, even if it points nowhere: it must not be taken for an absent file and written over.
      {"dangling link refused", "dangling", FinalLink::Refuse, UserFileError::Kind::Unreadable},
      {"dangling link followed", "dangling", FinalLink::Follow, UserFileError::Kind::Unreadable},
      {"a file in place of a folder", "plain/file", FinalLink::Refuse, UserFileError::Kind::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = platform::read_user_file(dir / c.file, c.final_link);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->bytes, "{}");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.error) << read.error().text;
    }
  }
  EXPECT_EQ(platform::read_state_file(dir / "link", FinalLink::Refuse), error("symbolic link"));
  EXPECT_EQ(platform::read_state_file(dir / "link", FinalLink::Follow), "{}");
  EXPECT_EQ(platform::read_state_file(dir / "dangling", FinalLink::Follow), error("symbolic link to nothing"));
}

TEST(UserFileReader, CapCountsEveryByte) {
  TempDir dir;
  for (size_t cap : {size_t{1}, size_t{16384}, size_t{16385}, platform::kStateFileCap}) {
    SCOPED_TRACE(cap);
    (void)dir.write("at", std::string(cap, 'x'));
    (void)dir.write("over", std::string(cap + 1, 'x'));
    EXPECT_EQ(platform::read_user_file(dir / "at", FinalLink::Refuse, {.cap = cap})->bytes.size(), cap);
    auto over = platform::read_user_file(dir / "over", FinalLink::Refuse, {.cap = cap});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "file larger than " + std::to_string(cap) + " bytes");
  }
}

TEST(UserFileReader, OnlyAFileWithSecretsIsNarrowed) {
  TempDir dir;
  const fs::path file = dir.write("secret", "s");
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  auto plain = platform::read_user_file(file, FinalLink::Refuse);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->narrowed_from, std::nullopt);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  auto secret = platform::read_user_file(file, FinalLink::Refuse, {.owner_only = platform::OwnerOnly::Tighten});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->narrowed_from, 0644u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

// Where a write through a name lands: in the regular file at the end of its links; in the name itself where they
// end at nothing or at something that is no file of the user's; and nowhere, with the reason, where they cannot be
// followed to their end, since that end may be the user's file.
TEST(FileToReplace, FollowsLinksToARegularFileAndRefusesLinksThatCannotBeFollowed) {
  TempDir dir;
  (void)dir.write("dotfiles/file", "{}");
  (void)dir.write("locked/file", "{}");
  ASSERT_EQ(::mkfifo((dir / "dotfiles/fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "dotfiles/folder");
  fs::create_symlink("dotfiles/file", dir / "to-file");
  fs::create_symlink("to-file", dir / "to-link");
  fs::create_symlink("dotfiles/absent", dir / "dangling");
  fs::create_symlink("dotfiles/folder", dir / "to-folder");
  fs::create_symlink("dotfiles/fifo", dir / "to-fifo");
  fs::create_symlink("loop", dir / "loop");
  (void)testing::make_link_chain(dir.path(), "dotfiles/file");
  fs::create_symlink("locked/file", dir / "into-locked");
  struct Case {
    const char* name;
    const char* file;
    FinalLink final_link;
    std::string lands;  // the name written, under the folder, or the error
  };
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const Case cases[] = {
      {"regular file", "dotfiles/file", FinalLink::Follow, "dotfiles/file"},
      {"no file yet", "absent", FinalLink::Follow, "absent"},
      {"link to a file", "to-file", FinalLink::Follow, "dotfiles/file"},
      {"link to a link to a file", "to-link", FinalLink::Follow, "dotfiles/file"},
      {"link refused", "to-file", FinalLink::Refuse, "to-file"},
      {"a loop refused", "loop", FinalLink::Refuse, "loop"},
      // No file of the user's at the end: the link is replaced, as a copy that cannot be read is.
      {"dangling link", "dangling", FinalLink::Follow, "dangling"},
      {"link to a folder", "to-folder", FinalLink::Follow, "to-folder"},
      {"link to a FIFO", "to-fifo", FinalLink::Follow, "to-fifo"},
      {"a loop of links", "loop", FinalLink::Follow, loop},
      {"more links than the kernel follows", "hop-1", FinalLink::Follow, loop},
      {"link into a folder that cannot be searched", "into-locked", FinalLink::Follow,
       "Permission denied (os error 13)"},
  };
  fs::permissions(dir / "locked", fs::perms::none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root searches a folder of mode 000: the child gives up the rights that let it.
    const testing::ChildOutcome outcome = testing::in_forked_child([&] {
      if (!testing::drop_file_rights()) return std::string("rights kept");
      auto lands = platform::file_to_replace(dir / c.file, c.final_link);
      return lands ? lands->lexically_relative(dir.path()).string() : lands.error();
    });
    EXPECT_EQ(outcome.end, testing::ChildEnd::Answered) << outcome.text;
    EXPECT_EQ(outcome.text, c.lands);
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// The credential store of a machine without a Secret Service: no entry, and writes refused, so new keys could
// only go to the key file.
class NoStoreEntry final : public dormiq::KeyEntry {
 public:
  std::expected<std::string, dormiq::EntryReadError> read_password() override {
    return std::unexpected(dormiq::EntryReadError{dormiq::EntryReadError::Kind::NoStore, "no Secret Service"});
  }
  Status write_password(std::string_view) override {
    ++writes;
    return error("no Secret Service");
  }
  int writes = 0;
};

// One reader of the shell: where its file lives under the home folder, and whether a read of what is there ended
// the way its design says an unreadable file ends. Each writes a log line about it.
struct ShellReader {
  const char* name;
  fs::path file;
  const char* log_start;  // of the line about the file; none when the caller logs the error
  std::function<::testing::AssertionResult(const fs::path& home)> read;
};

const std::vector<ShellReader>& shell_readers() {
  static const std::vector<ShellReader> readers = {
      // The gate logs the load's error as its failed line.
      {"key file", ".dormiq/node-keys.json", nullptr, [](const fs::path& home) -> ::testing::AssertionResult {
         auto entry = std::make_shared<NoStoreEntry>();
         dormiq::KeyPlaces places;
         places.entry = entry;
         places.home = [home] { return std::optional<std::string>(home.string()); };
         places.write_private_file = [](const fs::path& path, std::string_view text) {
           return auth::write_private_file(path, text, FinalLink::Follow);
         };
         auto loaded = dormiq::load_or_create_node_keys(places);
         if (loaded) return ::testing::AssertionFailure() << "keys loaded or made over the file";
         const std::string expected = "keystore unavailable: key file " + (home / ".dormiq/node-keys.json").string();
         if (!loaded.error().display().starts_with(expected))
           return ::testing::AssertionFailure() << loaded.error().display();
         if (entry->writes != 0) return ::testing::AssertionFailure() << "new keys offered to the store";
         return ::testing::AssertionSuccess();
       }},
      {"settings store", "store/tavrin.settings.json", "store tavrin.settings.json not opened: ",
       [](const fs::path& home) -> ::testing::AssertionResult {
         StoreFolder stores(home / "store");
         auto state = new_app_state();
         const std::string defaults = write_json(app_settings_to_value(*state->settings.read()));
         load_settings_at_startup(stores, *state);
         if (write_json(app_settings_to_value(*state->settings.read())) != defaults)
           return ::testing::AssertionFailure() << "settings changed";
         auto saved = persist_settings(stores, *state->settings.read());
         if (saved) return ::testing::AssertionFailure() << "saved over the file";
         return ::testing::AssertionSuccess();
       }},
      {"zoom file", "data/ui_zoom.json", "ui_zoom: ", [](const fs::path& home) -> ::testing::AssertionResult {
         UiZoom zoom(home / "data");
         zoom.ensure_loaded();
         const ZoomStatus status = zoom.status();
         if (status.percent != 100 || status.user_set) return ::testing::AssertionFailure() << status.percent;
         return ::testing::AssertionSuccess();
       }},
      {"choice file", "Library/Application Support/Tavrin/settings.json", "contribution choice: ",
       [](const fs::path& home) -> ::testing::AssertionResult {
         if (has_contribution_choice(DonorConsent{}, home)) return ::testing::AssertionFailure() << "chosen";
         return ::testing::AssertionSuccess();
       }},
  };
  return readers;
}

TEST(HostileUserFiles, EveryReaderEndsAsUnreadableQuicklyAndSmallAndWritesNothing) {
  const size_t resident_before = testing::resident_bytes();
  for (const auto& reader : shell_readers()) {
    for (const auto& hostile : testing::hostile_files()) {
      SCOPED_TRACE(std::string(reader.name) + " as " + std::string(hostile.name));
      TempDir home;
      const fs::path file = home.path() / reader.file;
      testing::make_hostile_file(hostile.kind, file);
      const std::string before = describe(file);

      auto outcome = std::make_shared<::testing::AssertionResult>(::testing::AssertionFailure() << "did not finish");
      ::testing::internal::CaptureStderr();
      const bool returned = returns_within([read = reader.read, path = home.path(), outcome] {
        *outcome = read(path);
      }, 5s);
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(returned) << "the read blocks";
      EXPECT_TRUE(*outcome);
      if (reader.log_start) {
        EXPECT_NE(log.find(std::string("[tavrin] ") + reader.log_start), std::string::npos) << log;
      }
      EXPECT_EQ(describe(file), before);
      EXPECT_LT(testing::resident_bytes(), resident_before + (32u << 20) + testing::sanitizer_memory_slack());
    }
  }
}

// Files of the user's as dotfile managers (GNU Stow and the like) arrange them: the real file in a folder of its
// own, and a relative link to it where the shell looks.
fs::path plant_linked(const fs::path& home, const fs::path& file, const std::string& text) {
  const fs::path target = home / "dotfiles" / file;
  fs::create_directories(target.parent_path());
  std::ofstream(target) << text;
  fs::permissions(target, fs::perms(0600), fs::perm_options::replace);
  const fs::path link = home / file;
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::relative(target, link.parent_path()), link);
  return target;
}

NodeKeys keys_filled_with(std::uint8_t byte) {
  std::array<std::uint8_t, dormiq::kNodeKeyBytes> box{}, sign{};
  box.fill(byte);
  sign.fill(static_cast<std::uint8_t>(byte + 1));
  return dormiq::node_keys_from_secrets(box, sign);
}

// The key file's real places, on a machine whose credential store neither holds nor takes the keys.
dormiq::KeyPlaces key_file_places(const fs::path& home) {
  dormiq::KeyPlaces places = dormiq::system_key_places();
  places.entry = std::make_shared<NoStoreEntry>();
  places.home = [home] { return std::optional<std::string>(home.string()); };
  return places;
}

std::string pretty_session(const std::string& refresh_token) {
  std::string text;
  auth::write_session_json_pretty({"user-1", "org-1", "access-1", refresh_token}, text);
  return text;
}

AppSettings settings_named(const std::string& node_name) {
  AppSettings settings;
  settings.models_ready = true;
  settings.node_name = node_name;
  return settings;
}

// A file the shell reads and saves: what is planted, how the shell reads it back, how it saves something new and
// how that shows in the file.
struct LinkedFile {
  const char* name;
  fs::path file;  // under the home folder
  std::string planted;
  std::function<::testing::AssertionResult(const fs::path& home)> reads_planted;
  // Opens the file as a run of the shell does before it saves (what it reads once a run is read here), and gives
  // that run's save of something new, which may be called again.
  std::function<std::function<Status()>(const fs::path& home)> open_for_saving;
  std::function<bool(const std::string& text)> holds_saved;
  bool owner_only;  // a private file: 0600 after the save
  // How a failed save starts, before the reason; `link` is the file's name under the home folder.
  std::function<std::string(const fs::path& link)> failure;
};

const std::vector<LinkedFile>& linked_files() {
  static const std::vector<LinkedFile> files = {
      {"settings store", "store/tavrin.settings.json",
       write_json(nlohmann::json{{"settings", app_settings_to_value(settings_named("before"))}}),
       [](const fs::path& home) -> ::testing::AssertionResult {
         StoreFolder stores(home / "store");
         auto state = new_app_state();
         load_settings_at_startup(stores, *state);
         const AppSettings loaded = *state->settings.read();
         if (loaded != settings_named("before")) return ::testing::AssertionFailure() << "defaults kept";
         return ::testing::AssertionSuccess();
       },
       [](const fs::path& home) -> std::function<Status()> {
         // The store is read once a run, at its first open; saves later go to the file without reading it again.
         auto stores = std::make_shared<StoreFolder>(home / "store");
         (void)stores->open(kSettingsStoreName);
         return [stores] { return persist_settings(*stores, settings_named("after")); };
       },
       [](const std::string& text) {
         auto value = read_json(text);
         return value && value->contains("settings") && (*value)["settings"].value("node_name", "") == "after";
       },
       true, [](const fs::path& link) { return "write " + link.string() + ": "; }},
      {"zoom file", "data/ui_zoom.json", R"({"percent":120})",
       [](const fs::path& home) -> ::testing::AssertionResult {
         UiZoom zoom(home / "data");
         zoom.ensure_loaded();
         if (zoom.status().percent != 120 || !zoom.status().user_set)
           return ::testing::AssertionFailure() << zoom.status().percent;
         return ::testing::AssertionSuccess();
       },
       [](const fs::path& home) -> std::function<Status()> {
         auto zoom = std::make_shared<UiZoom>(home / "data");
         zoom->ensure_loaded();
         return [zoom] { return zoom->save_choice(80); };
       },
       [](const std::string& text) { return text == R"({"percent":80})"; },
       // Not a secret: the zoom file keeps the mode it was always written with.
       false, [](const fs::path& link) { return "write " + link.string() + ": "; }},
      {"session copy", "data/rirave_session.json", pretty_session("refresh-before"),
       [](const fs::path& home) -> ::testing::AssertionResult {
         auto copy = auth::read_session_mirror(home / "data");
         if (!copy || copy->refresh_token != "refresh-before") return ::testing::AssertionFailure() << "no copy";
         return ::testing::AssertionSuccess();
       },
       [](const fs::path& home) -> std::function<Status()> {
         return [home] {
           return auth::write_session_mirror(home / "data", {"user-1", "org-1", "access-1", "refresh-after"});
         };
       },
       [](const std::string& text) { return text == pretty_session("refresh-after"); }, true,
       [](const fs::path&) { return std::string("could not write the engine session file: "); }},
      {"key file", ".dormiq/node-keys.json", dormiq::write_stored_keys(keys_filled_with(1)),
       [](const fs::path& home) -> ::testing::AssertionResult {
         auto keys = dormiq::load_or_create_node_keys(key_file_places(home));
         if (!keys) return ::testing::AssertionFailure() << keys.error().display();
         if (*keys != keys_filled_with(1)) return ::testing::AssertionFailure() << "other keys";
         return ::testing::AssertionSuccess();
       },
       [](const fs::path& home) -> std::function<Status()> {
         return [home]() -> Status {
           auto saved = dormiq::save_node_keys(key_file_places(home), keys_filled_with(7));
           if (!saved) return error(saved.error().display());
           return {};
         };
       },
       [](const std::string& text) { return dormiq::parse_stored_keys(text) == keys_filled_with(7); }, true,
       [](const fs::path&) { return std::string("keystore unavailable: "); }},
  };
  return files;
}

TEST(LinkedUserFiles, AreReadThroughTheLinkAndSavedIntoItsTargetWithTheLinkKept) {
  for (const auto& linked : linked_files()) {
    SCOPED_TRACE(linked.name);
    TempDir home;
    const fs::path target = plant_linked(home.path(), linked.file, linked.planted);
    const fs::path link = home.path() / linked.file;
    const fs::path points_to = fs::read_symlink(link);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(linked.reads_planted(home.path()));
    EXPECT_THAT(linked.open_for_saving(home.path())(), IsOk());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "") << "nothing about the file is worth a line";

    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link, ec), points_to);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_TRUE(linked.holds_saved(testing::read_text(target))) << testing::read_text(target);
    if (linked.owner_only) {
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    }
    // No temporary file left in either folder: the target's folder holds the target alone.
    std::vector<fs::path> beside_target;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) beside_target.push_back(entry.path());
    EXPECT_EQ(beside_target, std::vector<fs::path>{target});
    for (const auto& entry : fs::directory_iterator(link.parent_path()))
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    // And the next start reads what was saved, through the same link.
    EXPECT_TRUE(linked.holds_saved(testing::read_text(link)));
  }
}

// A link whose end cannot be reached may still lead to the user's file, so no save may put a file of its own in the
// link's place: the save fails with the reason, and the link and the file it leads to stay as they were. The run
// has opened the file and saved through the link before it was blocked, so the save that fails is the writer's
// own, not a read that fails first. The folder of mode 000 stops the save only without root's rights over files,
// so the saves run in a child without them.
TEST(LinkedUserFiles, ASaveThroughALinkThatCannotBeFollowedFailsAndKeepsTheLink) {
  enum class Block { UnsearchableFolder, TooManyLinks };
  struct Case {
    const char* name;
    Block block;
    const char* reason;
  } blocks[] = {
      {"folder that cannot be searched", Block::UnsearchableFolder, "Permission denied (os error 13)"},
      {"more links than the kernel follows", Block::TooManyLinks, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& linked : linked_files()) {
    for (const auto& block : blocks) {
      SCOPED_TRACE(std::string(linked.name) + ", " + block.name);
      TempDir home;
      const fs::path target = plant_linked(home.path(), linked.file, linked.planted);
      const fs::path folder = target.parent_path();
      const fs::path link = home.path() / linked.file;
      const std::function<Status()> save = linked.open_for_saving(home.path());
      ASSERT_THAT(save(), IsOk());
      const std::string saved = testing::read_text(target);
      ASSERT_TRUE(linked.holds_saved(saved)) << saved;
      if (block.block == Block::TooManyLinks) {
        const fs::path first = testing::make_link_chain(folder, target.filename());
        fs::remove(link);
        fs::create_symlink(first.lexically_relative(link.parent_path()), link);
      }
      const fs::path points_to = fs::read_symlink(link);
      if (block.block == Block::UnsearchableFolder) fs::permissions(folder, fs::perms::none);
      const testing::ChildOutcome outcome = testing::in_forked_child([&] {
        if (!testing::drop_file_rights()) return std::string("rights kept");
        const Status again = save();
        return again ? std::string("saved") : again.error();
      });
      fs::permissions(folder, fs::perms::owner_all);
      ASSERT_EQ(outcome.end, testing::ChildEnd::Answered) << outcome.text;
      EXPECT_EQ(outcome.text, linked.failure(link) + block.reason);

      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(link, ec), points_to);
      EXPECT_EQ(testing::read_text(target), saved);
      for (const fs::path& dir : {folder, link.parent_path()}) {
        for (const auto& entry : fs::directory_iterator(dir))
          EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
      }
    }
  }
}

// Files the shell only reads take a link to a regular file as the file.
TEST(LinkedUserFiles, ReadOnlyFilesAreReadThroughTheLink) {
  TempDir home;
  (void)plant_linked(home.path(), "Library/Application Support/Tavrin/settings.json",
                     R"({"contribution_choice":"contribute"})");
  (void)plant_linked(home.path(), "Library/Application Support/Tavrin/config.json",
                     R"({"quarn_url":"https://quarn.example.test"})");
  testing::ScopedEnv at_home("HOME", home.path().string());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(has_contribution_choice(DonorConsent{}, home.path()));
  EXPECT_EQ(config_value("quarn_url"), "https://quarn.example.test");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The choice file's rules, from a home folder of the test's own.
TEST(ContributionChoice, ReadsOnlyTheOneMemberOfTheChoiceFile) {
  DonorConsent undecided;
  DonorConsent current;
  current.granted_at = "";
  current.version = "2026.06.1";
  DonorConsent older = current;
  older.version = "2026.05.1";
  DonorConsent revoked = current;
  revoked.revoked_at = "2026-06-01T09:30:05.123Z";
  struct Case {
    const char* name;
    DonorConsent consent;
    std::optional<std::string> file;  // none: no file
    bool home = true;
    bool expected;
  };
  const std::string chosen = R"({"contribution_choice": "contribute"})";
  const Case cases[] = {
      {"revoked outranks the file", revoked, chosen, true, false},
      {"current consent, no file", current, std::nullopt, true, true},
      {"current consent, no home", current, std::nullopt, false, true},
      {"undecided, no home", undecided, chosen, false, false},
      {"undecided, no file", undecided, std::nullopt, true, false},
      {"undecided, chosen", undecided, chosen, true, true},
      {"granted for another version, chosen", older, chosen, true, true},
      {"white space around the value", undecided, " \n" + chosen + "\n\t", true, true},
      {"other members beside it", undecided, R"({"theme":"dark","contribution_choice":"contribute","n":[1]})", true,
       true},
      {"capital C", undecided, R"({"contribution_choice":"Contribute"})", true, false},
      {"a blank after the word", undecided, R"({"contribution_choice":"contribute "})", true, false},
      {"true instead of the word", undecided, R"({"contribution_choice":true})", true, false},
      {"another word", undecided, R"({"contribution_choice":"decline"})", true, false},
      {"no such member", undecided, R"({"choice":"contribute"})", true, false},
      {"an array", undecided, R"([{"contribution_choice":"contribute"}])", true, false},
      {"two JSON values", undecided, chosen + " {}", true, false},
      {"not UTF-8", undecided, "{\"contribution_choice\":\"contribute\",\"x\":\"\xff\"}", true, false},
      {"empty", undecided, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.file) (void)home.write("Library/Application Support/Tavrin/settings.json", *c.file);
    EXPECT_EQ(has_contribution_choice(c.consent, c.home ? std::optional(home.path()) : std::nullopt), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
