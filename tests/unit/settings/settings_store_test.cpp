/*
 * Tests the settings store, which saves the whole settings record as JSON in a store folder and
 * loads it back, and the commands that change single fields. Most tests use a fixture whose
 * restart() swaps in a new store folder object and a new app state, so a test can save, play a new
 * run, and compare what comes back. The checks cover keys never reaching the file or a reply, the
 * file being private and sorted, and unreadable, too deep or too large files. They also cover
 * where the data folders resolve from the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/data_home.h"
#include "settings/settings_commands.h"
#include "settings/store.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// Every field set, nested records and awkward floats included, so a round trip through the file shows any loss.
const std::string kRichSettings =
    R"({"scheduler_url":"https://scheduler.example/","enroll_token":"tok-1","node_id":"node-1",)"
    R"("node_name":"Desk \"A\"\n/caf\u00e9",)"
    R"("keys":{"box_private":[1,2],"box_public":[3],"sign_private":[4],"sign_public":[255]},)"
    R"("models_ready":true,"warm_models":["m1","m2"],)"
    R"("host_capacity":{"os":"linux","cpu_cores":8,"total_ram_gb":0.1,"free_disk_gb":1.5e-7,"gpu_class":"amd",)"
    R"("gpu_count":0,"total_vram_gb":-0.0,"gpus":[]},)"
    R"("policy":{"idle_threshold_minutes":10,"battery_min_percent":40,"ac_only":true,"schedule_start_hour":22,)"
    R"("schedule_end_hour":null,"max_concurrent_jobs":3,"user_paused":true,"instant_off":true},)"
    R"("autostart":true,"joined":true,"consent":{"granted_at":"2026-06-01T10:00:00.000Z","version":"2026.06.1"},)"
    R"("engine_enabled":false,"min_allowed_build":18446744073709551615,"revoked_update_signers":["k1"]})";

// A stored record that lacks only the required `joined`.
const std::string kWithoutJoined =
    R"({"settings":{"scheduler_url":"https://s","autostart":false,"policy":{"idle_threshold_minutes":5,)"
    R"("battery_min_percent":40,"ac_only":false,"max_concurrent_jobs":1,"user_paused":false,"instant_off":false}}})";

// Builds the full record through app_settings_from_argument, the reader used for input from the
// page, and reports the reader's error if parsing fails.
AppSettings rich_settings() {
  auto settings = app_settings_from_argument(nlohmann::json::parse(kRichSettings));
  EXPECT_TRUE(settings.has_value()) << settings.error();
  return *settings;
}

// Four two-byte keys marked by the seed, so a test can tell whose keys ended up in memory.
NodeKeys keys_of(std::uint8_t seed) { return NodeKeys{{seed, 1}, {seed, 2}, {seed, 3}, {seed, 4}}; }

// The shape every reply and every reload from a key-less file must have.
AppSettings without_keys(AppSettings settings) {
  settings.keys.reset();
  return settings;
}

// Plays the keystore cache for load_persisted: the tests pass either no keys or a known set.
class FixedKeys final : public CachedNodeKeys {
 public:
  explicit FixedKeys(std::optional<NodeKeys> keys) : keys_(std::move(keys)) {}
  std::optional<NodeKeys> cached_keys() const override { return keys_; }

 private:
  std::optional<NodeKeys> keys_;
};

// Records each requested value; when failure is set it returns that error and leaves registered as
// it was, otherwise it registers the value.
class RecordingStartAtLogin final : public StartAtLogin {
 public:
  Status set_enabled(bool enabled) override {
    calls.push_back(enabled);
    if (failure) return error(*failure);
    registered = enabled;
    return {};
  }
  std::vector<bool> calls;
  std::optional<std::string> failure;
  bool registered = false;
};

// A store folder in a temporary folder, and the state a running shell would hold. restart() plays a new run: a
// fresh store folder object over the same files and a fresh state.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // Tests also write straight into this folder to plant files for the store to find.
  fs::path store_dir() const { return tmp_.path() / "data/com.pellisk.tavrin.cabrane"; }
  fs::path store_file() const { return store_dir() / "tavrin.settings.json"; }

  // Dropping the old store folder object also drops the store it had opened, which matters because
  // load_persisted answers from the opened store rather than from the file.
  void restart() {
    stores_ = std::make_unique<StoreFolder>(store_dir());
    state_ = new_app_state();
  }

  nlohmann::json stored_settings() const { return nlohmann::json::parse(read_text(store_file())).at("settings"); }

  // After the store is open, its folder becomes a plain file: every later save fails while reads still work.
  void break_saving() {
    // Opening first leaves the store already open, so the later folder swap leaves only the saves
    // to fail.
    ASSERT_TRUE(stores_->open(kSettingsStoreName).has_value());
    fs::remove_all(store_dir());
    // A plain file at the folder's path makes creating the folder fail, which is the error
    // save_settings then reports.
    tmp_.write("data/com.pellisk.tavrin.cabrane", "not a folder");
  }

  TempDir tmp_;
  std::unique_ptr<StoreFolder> stores_ = std::make_unique<StoreFolder>(store_dir());
  std::shared_ptr<AppState> state_ = new_app_state();
};

TEST_F(SettingsStoreTest, SaveThenRestartGivesTheSameRecordWithoutKeys) {
  const AppSettings saved = rich_settings();
  ASSERT_THAT(save_settings(*stores_, *state_, saved), IsOk());

  restart();
  // No cached keys are supplied and the file holds none, so the loaded record is the saved one
  // with keys cleared.
  auto loaded = load_persisted(*stores_, *state_, NoCachedNodeKeys());
  ASSERT_THAT(loaded, IsOk());
  // keys come back only through the keystore.
  EXPECT_EQ(*loaded, without_keys(saved));
  EXPECT_EQ(*state_->settings.read(), without_keys(saved));

  // Setup's own first read agrees.
  restart();
  // load_settings_at_startup is checked through the state it installs.
  load_settings_at_startup(*stores_, *state_);
  EXPECT_EQ(*state_->settings.read(), without_keys(saved));
}

TEST_F(SettingsStoreTest, StoreFileIsPrivateSortedAndHoldsNoKeys) {
  // Keys are in memory before the save, so a key-less file shows that the writer drops them, not
  // that there were none.
  state_->settings.write()->keys = keys_of(9);
  ASSERT_THAT(save_settings(*stores_, *state_, rich_settings()), IsOk());

  const std::string text = read_text(store_file());
  EXPECT_EQ(text.find("keys"), std::string::npos) << text;
  EXPECT_EQ(text.find("box_private"), std::string::npos) << text;

  // Read keeping the file's own member order, then compare with the sorted order at every level.
  std::vector<std::string> unsorted;
  // Recursive lambda that is handed itself as first argument; it walks objects and arrays and
  // records the path of each member whose key is not strictly greater than the one before, e.g.
  // members "b" then "a" record "/a".
  const auto check_sorted = [&](const auto& self, const nlohmann::ordered_json& value, const std::string& at) -> void {
    if (value.is_object()) {
      std::string previous;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first && !(previous < it.key())) unsorted.push_back(at + "/" + it.key());
        previous = it.key();
        first = false;
        self(self, it.value(), at + "/" + it.key());
      }
    } else if (value.is_array()) {
      for (const auto& element : value) self(self, element, at + "[]");
    }
  };
  // ordered_json keeps the file's member order, where plain nlohmann::json keeps members in sorted
  // key order and would hide any disorder.
  const auto document = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(document.is_object());
  // The top level holds only the settings member.
  EXPECT_EQ(document.size(), 1u);
  EXPECT_TRUE(document.contains("settings"));
  check_sorted(check_sorted, document, "");
  EXPECT_TRUE(unsorted.empty()) << ::testing::PrintToString(unsorted);

  struct stat info {};
  ASSERT_EQ(::stat(store_file().c_str(), &info), 0);
  // Owner read and write only for the file, and owner-only 0700 for the folder.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(store_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SettingsStoreTest, PageCannotSetOrReadKeys) {
  state_->settings.write()->keys = keys_of(1);

  AppSettings from_page = rich_settings();  // carries keys of its own
  ASSERT_TRUE(from_page.keys.has_value());
  // The saved record's own keys are ignored: memory keeps keys_of(1) while other fields such as
  // node_name take the page's values.
  ASSERT_THAT(save_settings(*stores_, *state_, from_page), IsOk());
  EXPECT_EQ(state_->settings.read()->keys, keys_of(1));
  EXPECT_EQ(state_->settings.read()->node_name, from_page.node_name);

  from_page.keys.reset();
  ASSERT_THAT(save_settings(*stores_, *state_, from_page), IsOk());
  EXPECT_EQ(state_->settings.read()->keys, keys_of(1)) << "a record without keys must not erase the held ones";

  // get_settings returns the in-memory record with keys cleared.
  const AppSettings reply = get_settings(*state_);
  EXPECT_FALSE(reply.keys.has_value());
  EXPECT_EQ(reply, without_keys(*state_->settings.read()));

  // The writer drops keys even from a record that holds them.
  AppSettings with_keys = *state_->settings.read();
  ASSERT_TRUE(with_keys.keys.has_value());
  // The page writer must give exactly the text of reply_app_settings on the key-less copy.
  const std::string text = reply_page_settings(with_keys);
  EXPECT_EQ(text.find("\"keys\""), std::string::npos) << text;
  EXPECT_EQ(text, reply_app_settings(without_keys(with_keys)));
}

TEST_F(SettingsStoreTest, LoadPersisted) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no store file
    std::optional<NodeKeys> cached;
    std::optional<std::string> error_prefix;                         // absent: the load succeeds
    std::function<AppSettings(const AppSettings& memory)> expected;  // the record installed
  };
  const AppSettings stored = rich_settings();
  // The file is made with app_settings_to_value, the value the store writes (as the
  // unreadable-record test shows), wrapped in a settings member.
  const std::string stored_file = "{\"settings\":" + app_settings_to_value(stored).dump() + "}";
  const auto keep_memory = [](const AppSettings& memory) { return memory; };
  // expected maps the record in memory just before the load to the record that must be installed;
  // a failed load leaves memory as it was. A stored record replaces memory entirely, keys_of(3)
  // included, and cached keys, when given, go over whatever keys the load produced.
  const std::vector<Case> cases = {
      {"no store file: the in-memory record", std::nullopt, std::nullopt, std::nullopt, keep_memory},
      {"no settings key: the in-memory record with the cached keys", R"({"other":1})", keys_of(7), std::nullopt,
       [](const AppSettings& memory) {
         AppSettings out = memory;
         out.keys = keys_of(7);
         return out;
       }},
      {"stored record", stored_file, std::nullopt, std::nullopt, [&](const AppSettings&) { return stored; }},
      {"cached keys replace stored ones", stored_file, keys_of(8), std::nullopt,
       [&](const AppSettings&) {
         AppSettings out = stored;
         out.keys = keys_of(8);
         return out;
       }},
      {"record without joined", kWithoutJoined, std::nullopt, "missing field `joined`", keep_memory},
      {"file that is no JSON", "{\"settings\":", std::nullopt, "parse " + store_file().string() + ": ", keep_memory},
      {"file that is an array", "[1]", std::nullopt, "parse " + store_file().string() + ": ", keep_memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir());
    // The file is planted before restart so the new store folder reads it on first open.
    if (c.file) tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", *c.file);
    restart();
    {
      // Memory gets its own name and keys so each case shows whether the load kept it, replaced
      // it, or put cached keys over it.
      auto memory = state_->settings.write();
      memory->node_name = "in memory";
      memory->keys = keys_of(3);
    }
    const AppSettings memory_before = *state_->settings.read();

    auto result = load_persisted(*stores_, *state_, FixedKeys(c.cached));
    if (c.error_prefix) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(*c.error_prefix)) << result.error();
    } else {
      ASSERT_THAT(result, IsOk());
      EXPECT_FALSE(result->keys.has_value()) << "the reply never carries keys";
      EXPECT_EQ(*result, without_keys(c.expected(memory_before)));
    }
    // Checked on failure too: a failed load must leave memory, keys included, untouched.
    EXPECT_EQ(*state_->settings.read(), c.expected(memory_before));
  }
}

// The store opened by this run's save keeps its contents, so an outside edit to the file
// afterwards is not seen until a new store folder opens it.
TEST_F(SettingsStoreTest, LoadPersistedReturnsThisRunsStoreNotLaterOutsideEdits) {
  const AppSettings saved = rich_settings();
  ASSERT_THAT(save_settings(*stores_, *state_, saved), IsOk());
  tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", R"({"settings":"edited by someone else"})");
  EXPECT_THAT(load_persisted(*stores_, *state_, NoCachedNodeKeys()), IsOkAndHolds(without_keys(saved)));
}

// Each file is either unreadable or lacks an acceptable settings record, so start-up keeps the
// default record.
TEST_F(SettingsStoreTest, StartupLoadKeepsDefaultsUnlessTheStoredRecordIsAccepted) {
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"no settings key", R"({"x":1})"},
      {"settings not a record", R"({"settings":"text"})"},
      {"settings without joined", kWithoutJoined},
      {"unparsable file", "{{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", c.file);
    restart();
    load_settings_at_startup(*stores_, *state_);
    EXPECT_EQ(*state_->settings.read(), default_app_settings());
  }
}

TEST_F(SettingsStoreTest, AFileNestedTooDeepIsAParseErrorAndIsNeverOverwritten) {
  // Deep enough to exhaust the stack of a recursive reader, small enough for the store's size cap.
  const std::string deep = std::string(400'000, '[') + std::string(400'000, ']');
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"deep settings", R"({"settings":)" + deep + "}"},
      {"deep other member", R"({"other":)" + deep + R"(,"settings":)" + kRichSettings + "}"},
      {"deep object members", R"({"settings":)" + [] {
         std::string text;
         // Each `{"a":` is 5 characters, so the object case is over 900,000 bytes with 150,000
         // levels.
         for (int i = 0; i < 150'000; ++i) text += R"({"a":)";
         return text + "1" + std::string(150'000, '}');
       }() + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", c.file);
    restart();
    load_settings_at_startup(*stores_, *state_);
    // Start-up keeps the defaults for every one of these files.
    EXPECT_EQ(*state_->settings.read(), default_app_settings());
    // The reader stops at 128 levels and names that limit in the parse error.
    EXPECT_THAT(load_persisted(*stores_, *state_, NoCachedNodeKeys()),
                ErrorIs("parse " + store_file().string() + ": JSON nesting deeper than 128 levels"));
    // Both saves refuse to replace a file that could not be parsed, so the file stays byte for
    // byte and no .unreadable copy is made.
    EXPECT_FALSE(save_settings(*stores_, *state_, rich_settings()).has_value());
    RecordingStartAtLogin start_at_login;
    EXPECT_FALSE(set_autostart(*stores_, *state_, start_at_login, true).has_value());
    EXPECT_EQ(read_text(store_file()), c.file);
    EXPECT_FALSE(fs::exists(store_dir() / "tavrin.settings.json.unreadable"));
  }
}

TEST_F(SettingsStoreTest, ARecordThatCannotBeReadIsKeptBesideTheFileBeforeTheFirstSave) {
  std::string wrong_member = kRichSettings;
  // Replaces the 16 characters of `"autostart":true` with a string value, so the file parses as
  // JSON but not as settings.
  wrong_member.replace(wrong_member.find(R"("autostart":true)"), 16, R"("autostart":"yes")");
  // The extra other member shows that the whole file is kept, not just the settings.
  const std::string old_file = R"({"settings":)" + wrong_member + R"(,"other":{"kept":true}})";
  const fs::path kept = store_dir() / "tavrin.settings.json.unreadable";
  struct Case {
    std::string name;
    bool read_by_load_persisted;  // else only by the start-up read
    bool older_copy;
  };
  const std::vector<Case> cases = {
      {"found at start-up", false, false},
      {"found by load_persisted", true, false},
      {"an older copy is replaced", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy left by the previous case so each case checks a fresh one.
    fs::remove(kept);
    if (c.older_copy) tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json.unreadable", "older copy");
    tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", old_file);
    restart();
    load_settings_at_startup(*stores_, *state_);
    EXPECT_EQ(*state_->settings.read(), default_app_settings());
    // A later failed load_persisted in a new run must still lead to the same copy on the first
    // save.
    if (c.read_by_load_persisted) {
      restart();
      EXPECT_FALSE(load_persisted(*stores_, *state_, NoCachedNodeKeys()).has_value());
    }

    ::testing::internal::CaptureStderr();
    // The first save after an unreadable record copies the old file beside it, replacing any older
    // copy, logs one line to stderr, then writes the new record.
    const auto saved = save_settings(*stores_, *state_, default_app_settings());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(read_text(kept), old_file);
    // The copy gets the same owner-only mode as the store file.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log, "[tavrin] " + store_file().string() + " held a value that could not be read; kept it as " +
                       kept.string() + "\n");
    EXPECT_EQ(stored_settings(), app_settings_to_value(default_app_settings()));

    // Once the file holds a readable record again, later saves leave the copy alone.
    ASSERT_THAT(save_settings(*stores_, *state_, rich_settings()), IsOk());
    EXPECT_EQ(read_text(kept), old_file);
  }
}

// Even after a start-up read, a load and a save, a readable record leaves no copy.
TEST_F(SettingsStoreTest, ARecordThatReadsIsNeverCopied) {
  tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", R"({"settings":)" + kRichSettings + "}");
  restart();
  load_settings_at_startup(*stores_, *state_);
  ASSERT_THAT(load_persisted(*stores_, *state_, NoCachedNodeKeys()), IsOk());
  ASSERT_THAT(save_settings(*stores_, *state_, default_app_settings()), IsOk());
  EXPECT_FALSE(fs::exists(store_dir() / "tavrin.settings.json.unreadable"));
}

TEST_F(SettingsStoreTest, SetPausedChangesMemoryOnlyUntilTheNextPersist) {
  ASSERT_THAT(save_settings(*stores_, *state_, rich_settings()), IsOk());
  state_->settings.write()->policy.user_paused = false;
  // persist_settings writes the given record, so the file starts with user_paused false.
  ASSERT_THAT(persist_settings(*stores_, *state_->settings.read()), IsOk());
  const std::string file_before = read_text(store_file());

  // set_paused changes memory only and returns the status built from the state; the file stays the
  // same.
  const AppStatus status = set_paused(*state_, true, NotStartedKeystore());
  EXPECT_EQ(status, build_app_status(*state_));
  EXPECT_TRUE(state_->settings.read()->policy.user_paused);
  EXPECT_EQ(read_text(store_file()), file_before);

  // A restart without a later write brings back the stored value.
  restart();
  load_settings_at_startup(*stores_, *state_);
  EXPECT_FALSE(state_->settings.read()->policy.user_paused);

  // The next write of the whole record carries the change.
  static_cast<void>(set_paused(*state_, true, NotStartedKeystore()));
  RecordingStartAtLogin start_at_login;
  ASSERT_THAT(set_autostart(*stores_, *state_, start_at_login, true), IsOk());
  EXPECT_EQ(stored_settings()["policy"]["user_paused"], true);
}

TEST_F(SettingsStoreTest, SetAutostart) {
  struct Case {
    std::string name;
    bool start;  // autostart in memory and store before
    bool enabled;
    std::optional<std::string> registration_failure;
    Status expected;
    bool autostart_after;
  };
  const std::vector<Case> cases = {
      {"enable", false, true, std::nullopt, {}, true},
      {"disable", true, false, std::nullopt, {}, false},
      {"enable again", true, true, std::nullopt, {}, true},
      {"registration fails", false, true, "no autostart folder", error("no autostart folder"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    state_->settings.write()->autostart = c.start;
    // Memory and file start from the case's value, so the stored check shows what set_autostart
    // wrote.
    ASSERT_THAT(persist_settings(*stores_, *state_->settings.read()), IsOk());
    RecordingStartAtLogin start_at_login;
    start_at_login.failure = c.registration_failure;

    // A registration failure is returned and leaves memory and file at the old value; on success
    // both take the new one.
    EXPECT_EQ(set_autostart(*stores_, *state_, start_at_login, c.enabled), c.expected);
    // Registration is asked exactly once, even when the value does not change.
    EXPECT_EQ(start_at_login.calls, std::vector<bool>{c.enabled});
    EXPECT_EQ(state_->settings.read()->autostart, c.autostart_after);
    EXPECT_EQ(stored_settings()["autostart"], c.autostart_after);
  }
}

TEST_F(SettingsStoreTest, PersistFailures) {
  // save_settings: memory stays replaced.
  AppSettings from_page = rich_settings();
  break_saving();
  auto saved = save_settings(*stores_, *state_, from_page);
  ASSERT_FALSE(saved.has_value());
  // The save fails creating the store folder, yet memory already holds the page's record.
  EXPECT_TRUE(saved.error().starts_with("create " + store_dir().string() + ": ")) << saved.error();
  EXPECT_EQ(state_->settings.read()->node_name, from_page.node_name);

  // set_autostart after a successful registration: the registration and the flag stay changed.
  RecordingStartAtLogin start_at_login;
  state_->settings.write()->autostart = false;
  // Registration succeeds before the failed save, so both the registration and the flag in memory
  // stay set.
  EXPECT_FALSE(set_autostart(*stores_, *state_, start_at_login, true).has_value());
  EXPECT_TRUE(start_at_login.registered);
  EXPECT_TRUE(state_->settings.read()->autostart);
}

TEST_F(SettingsStoreTest, FailedOpenIsRetriedOnTheNextOpen) {
  tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", "not json");
  // A failed open leaves nothing behind: once the file is fixed, the same folder object opens it
  // and returns the settings member as stored, even a plain number.
  EXPECT_FALSE(stores_->open(kSettingsStoreName).has_value());
  tmp_.write("data/com.pellisk.tavrin.cabrane/tavrin.settings.json", R"({"settings":5})");
  auto store = stores_->open(kSettingsStoreName);
  ASSERT_THAT(store, IsOk());
  EXPECT_EQ((*store)->get("settings"), nlohmann::json(5));
}

// A store file the next start would refuse as too big is never written: the file on disk stays the last one
// that reads back.
TEST_F(SettingsStoreTest, AStoreLargerThanTheReaderTakesIsNotSaved) {
  AppSettings settings = rich_settings();
  ASSERT_THAT(save_settings(*stores_, *state_, settings), IsOk());
  const std::string before = read_text(store_file());
  // A node name of kStoreFileCap characters alone pushes the written file past the cap.
  settings.node_name = std::string(kStoreFileCap, 'n');
  auto saved = save_settings(*stores_, *state_, settings);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(),
            "write " + store_file().string() + ": more than " + std::to_string(kStoreFileCap) + " bytes");
  EXPECT_EQ(read_text(store_file()), before);
  // A fresh folder object shows the file left on disk still opens.
  StoreFolder next_start(store_dir());
  EXPECT_THAT(next_start.open(kSettingsStoreName), IsOk());
}

// Environment lookups under a temporary HOME; every variable is put back afterwards.
class EnvironmentTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // ZELT_HOME and XDG_DATA_HOME start unset; each case sets its own value with set().
  ScopedEnv zelt_home_{"ZELT_HOME", std::nullopt};
  ScopedEnv xdg_data_home_{"XDG_DATA_HOME", std::nullopt};
};

// A ZELT_HOME that is unset, empty, blank or not UTF-8 falls back to the folder under HOME;
// otherwise surrounding whitespace is trimmed, so "  /srv/zelt home  " gives "/srv/zelt home" with
// the inner space kept.
TEST_F(EnvironmentTest, DataHomeDir) {
  struct Case {
    std::string name;
    std::optional<std::string> zelt_home;
    fs::path expected;
  };
  const fs::path data = home_.path() / "Library/Application Support/Tavrin";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, data},
      {"empty", "", data},
      {"blanks", " \t\n ", data},
      {"not UTF-8", "/srv/\xFF", data},
      {"path with surrounding spaces", "  /srv/zelt home  ", "/srv/zelt home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelt_home_.set(c.zelt_home);
    EXPECT_EQ(data_home_dir(), c.expected);
  }
}

// XDG_DATA_HOME is used only when absolute; unset, blank or relative values fall back to
// .local/share under HOME, and the app folder name is added in every case.
TEST_F(EnvironmentTest, AppStoreDir) {
  struct Case {
    std::string name;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  const fs::path fallback = home_.path() / ".local/share/com.pellisk.tavrin.cabrane";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, fallback},
      {"blank", "  ", fallback},
      {"relative is ignored", "data", fallback},
      {"absolute", "/var/xdg", "/var/xdg/com.pellisk.tavrin.cabrane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdg_data_home_.set(c.xdg_data_home);
    EXPECT_EQ(app_store_dir(), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
