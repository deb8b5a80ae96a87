// The reader of files in the user's folders, and every shell reader built on it, against what a hostile or
// unlucky user can leave in place of those files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/private_file.h"
#include "common/json_write.h"
#include "dormiq-core/keys/key_storage.h"
#include "dormiq-core/keys/stored_keys.h"
#include "onboarding/network_flows.h"
#include "platform/files.h"
#include "settings/settings_commands.h"
#include "settings/store.h"
#include "settings/ui_zoom.h"
#include "support/hostile_files.h"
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
      {"dangling link followed", "dangling", FinalLink::Follow, UserFileError::Kind::Missing},
      {"a file in place of a folder", "plain/file", FinalLink::Refuse, UserFileError::Kind::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = platform::read_user_file(dir / c.file, platform::UserFileRules{.final_link = c.final_link});
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->bytes, "{}");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.error) << read.error().text;
    }
  }
  EXPECT_EQ(platform::read_state_file(dir / "link"), error("symbolic link"));
  EXPECT_EQ(platform::read_state_file(dir / "link", platform::kStateFileCap, FinalLink::Follow), "{}");
}

TEST(UserFileReader, CapCountsEveryByte) {
  TempDir dir;
  for (size_t cap : {size_t{1}, size_t{16384}, size_t{16385}, platform::kStateFileCap}) {
    SCOPED_TRACE(cap);
    (void)dir.write("at", std::string(cap, 'x'));
    (void)dir.write("over", std::string(cap + 1, 'x'));
    EXPECT_EQ(platform::read_user_file(dir / "at", {.cap = cap})->bytes.size(), cap);
    auto over = platform::read_user_file(dir / "over", {.cap = cap});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "file larger than " + std::to_string(cap) + " bytes");
  }
}

TEST(UserFileReader, OnlyAFileWithSecretsIsNarrowed) {
  TempDir dir;
  const fs::path file = dir.write("secret", "s");
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  auto plain = platform::read_user_file(file);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->narrowed_from, std::nullopt);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  auto secret = platform::read_user_file(file, {.owner_only = platform::OwnerOnly::Tighten});
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->narrowed_from, 0644u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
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
           return auth::write_private_file(path, text);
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
