/*
 * Checks how node keys are loaded, created, saved, bound and persisted across two places: a
 * credential-store entry and a key file under the home directory. FakeEntry stands in for the
 * store. The KeyStorage fixture builds each call's KeyPlaces from the current entry pointer and
 * home setting, so a case must replace those before it calls places(). Table-driven tests set up
 * both places, make one call, then check the result and what each place holds afterwards. Cases
 * that touch files either get their own TempDir or remove the .dormiq folder first, so nothing
 * from one case reaches the next.
 */
#include "dormiq-core/keys/key_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "dormiq-core/keys/stored_keys.h"
#include "platform/private_file.h"
#include "support/temp_dir.h"

namespace dormiq {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::read_text;
using tavrin::testing::TempDir;

// The credential-store entry as a test sets it up: what a read answers and whether a write is taken.
class FakeEntry final : public KeyEntry {
 public:
  std::optional<std::string> password;                 // the entry's text when it exists
  std::optional<EntryReadError> read_error;            // answered instead of the text
  // When false, every write_password call fails and password keeps its old value.
  bool write_ok = true;
  // Counts every write attempt, refused ones included, so tests can see that a store write was
  // tried before the file fallback.
  int writes = 0;

  // A set read_error wins even when password also holds text, which is how the locked-store cases
  // hide a valid entry. With neither set, the read reports NoEntry.
  std::expected<std::string, EntryReadError> read_password() override {
    if (read_error) return std::unexpected(*read_error);
    if (!password) return std::unexpected(EntryReadError{EntryReadError::Kind::NoEntry, "No matching entry found in secure storage"});
    return *password;
  }
  // The counter goes up before the refusal check, so a refused write still counts as one attempt.
  tavrin::Status write_password(std::string_view text) override {
    ++writes;
    if (!write_ok) return tavrin::error("Couldn't access platform secure storage: refused");
    password = std::string(text);
    return {};
  }
};

// Each field is filled with its own byte value, 1 to 4 here and 5 to 8 for the file keys, so an
// equality check tells entry keys, file keys and freshly generated keys apart.
const NodeKeys kEntryKeys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2),
                          std::vector<std::uint8_t>(32, 3), std::vector<std::uint8_t>(32, 4)};
const NodeKeys kFileKeys{std::vector<std::uint8_t>(32, 5), std::vector<std::uint8_t>(32, 6),
                         std::vector<std::uint8_t>(32, 7), std::vector<std::uint8_t>(32, 8)};
// The two read failures differ only in kind. The load table expects Refused with no key file to
// fail, while NoStore with no key file still creates keys in the file.
const EntryReadError kLocked{EntryReadError::Kind::Refused, "Platform secure storage failure: Cannot unlock collection"};
const EntryReadError kNoStore{EntryReadError::Kind::NoStore,
                              "Couldn't access platform secure storage: The name is not activatable"};

class KeyStorage : public ::testing::Test {
 protected:
  // The entry shared_ptr is copied now, but the home lambda captures this and reads home only when
  // it is called. A later change to entry therefore needs a new places() call, while a later
  // change to home does not.
  KeyPlaces places(bool with_home = true) {
    KeyPlaces p;
    p.entry = entry;
    p.home = [this, with_home]() -> std::optional<std::string> {
      // with_home false makes the places report no home directory at all, which is different from
      // an empty home string.
      if (!with_home) return std::nullopt;
      return home.value_or(dir.path().string());
    };
    // Key-file writes made through these places use FinalLink::Follow, while the tests' own setup
    // writes pass FinalLink::Refuse.
    p.write_private_file = [](const fs::path& path, std::string_view text) {
      return tavrin::auth::write_private_file(path, text, tavrin::platform::FinalLink::Follow);
    };
    return p;
  }
  // This builds the same path the home lambda gives, but it ignores with_home, so no-HOME cases
  // can still check that nothing appeared there. With home set to "" it yields the relative path
  // .dormiq/node-keys.json.
  fs::path key_file() const { return fs::path(home.value_or(dir.path().string())) / ".dormiq" / "node-keys.json"; }

  TempDir dir;
  std::optional<std::string> home;
  // The fake is shared, so the test can still inspect the password text and the write count after
  // the code under test has used it.
  std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
};

// What a load leaves behind, compared with what was there.
enum class Outcome { EntryKeys, FileKeys, NewKeys, Failed };
// The state a place is expected to be in after the call: Unchanged is the text the case set up,
// NewKeys is the written form of the keys the call returned, and Absent is no entry or no file.
enum class After { Unchanged, NewKeys, Absent };

TEST_F(KeyStorage, LoadOrCreateDecidesByEntryAndFile) {
  const std::string entry_text = write_stored_keys(kEntryKeys);
  const std::string file_text = write_stored_keys(kFileKeys);
  // Drops the closing brace and appends one more member, turning ...,"sign_public":[4,...]} into
  // ...,"sign_public":[4,...],"comment":"kept elsewhere"}. The case expects the extra key to be
  // ignored.
  const std::string extra_key =
      entry_text.substr(0, entry_text.size() - 1) + R"(,"comment":"kept elsewhere"})";
  // One row gives the entry's text or read error, the key file's content, whether the store
  // accepts writes and whether a home exists, followed by the expected result and the expected
  // state of both places.
  struct Case {
    const char* name;
    std::optional<std::string> entry_text;
    std::optional<EntryReadError> read_error;
    std::optional<std::string> file_text;  // "/dir" makes the key file a folder
    bool write_ok;
    bool with_home;
    Outcome result;
    std::string error;  // display text when Failed
    After entry_after;
    After file_after;
  };
  // Read together, the rows require that a readable entry wins over the file. A broken entry or a
  // broken file fails and is left untouched. A Refused read fails unless a valid file exists. New
  // keys go to the store first and to the file only when the store refuses them, and a home
  // directory is needed only for that fallback.
  const Case cases[] = {
      {"first start", {}, {}, {}, true, true, Outcome::NewKeys, "", After::NewKeys, After::Absent},
      {"entry holds keys", entry_text, {}, {}, true, true, Outcome::EntryKeys, "", After::Unchanged, After::Absent},
      {"entry wins over the file", entry_text, {}, file_text, true, true, Outcome::EntryKeys, "", After::Unchanged,
       After::Unchanged},
      {"extra key in the entry", extra_key, {}, {}, true, true, Outcome::EntryKeys, "", After::Unchanged, After::Absent},
      {"entry is {}", "{}", {}, file_text, true, true, Outcome::Failed, "invalid stored keys", After::Unchanged,
       After::Unchanged},
      {"entry lacks a key", R"({"box_private":[],"box_public":[],"sign_private":[]})", {}, {}, true, true,
       Outcome::Failed, "invalid stored keys", After::Unchanged, After::Absent},
      {"no entry, valid file", {}, {}, file_text, true, true, Outcome::FileKeys, "", After::Absent, After::Unchanged},
      // A key file that is there but cannot be used may be this machine's only identity: never replaced.
      {"no entry, invalid file", {}, {}, "not keys", true, true, Outcome::Failed,
       "keystore unavailable: key file {file}: invalid stored keys", After::Absent, After::Unchanged},
      {"no entry, file is a folder", {}, {}, "/dir", true, true, Outcome::Failed,
       "keystore unavailable: key file {file}: not a regular file", After::Absent, After::Unchanged},
      {"no entry, store refuses the write", {}, {}, {}, false, true, Outcome::NewKeys, "", After::Absent,
       After::NewKeys},
      {"no entry, key file is a folder, store refuses the write", {}, {}, "/dir", false, true, Outcome::Failed,
       "keystore unavailable: key file {file}: not a regular file", After::Absent, After::Unchanged},
      {"no entry, invalid file, store refuses the write", {}, {}, "not keys", false, true, Outcome::Failed,
       "keystore unavailable: key file {file}: invalid stored keys", After::Absent, After::Unchanged},
      {"no entry, file not UTF-8", {}, {}, "\xff\xfe", true, true, Outcome::Failed,
       "keystore unavailable: key file {file}: stream did not contain valid UTF-8", After::Absent, After::Unchanged},
      {"no entry, store refuses the write, no HOME", {}, {}, {}, false, false, Outcome::Failed,
       "keystore unavailable: no home dir", After::Absent, After::Absent},
      {"no entry, no HOME, store takes the write", {}, {}, {}, true, false, Outcome::NewKeys, "", After::NewKeys,
       After::Absent},
      {"locked store, no file", entry_text, kLocked, {}, true, true, Outcome::Failed,
       "keystore unavailable: Platform secure storage failure: Cannot unlock collection", After::Unchanged,
       After::Absent},
      {"locked store, valid file", entry_text, kLocked, file_text, true, true, Outcome::FileKeys, "", After::Unchanged,
       After::Unchanged},
      {"no store on this machine", {}, kNoStore, {}, false, true, Outcome::NewKeys, "", After::Absent, After::NewKeys},
      {"no store on this machine, valid file", {}, kNoStore, file_text, false, true, Outcome::FileKeys, "",
       After::Absent, After::Unchanged},
      {"no store on this machine, invalid file", {}, kNoStore, "{}", false, true, Outcome::Failed,
       "keystore unavailable: key file {file}: invalid stored keys", After::Absent, After::Unchanged},
      {"locked store, invalid file", entry_text, kLocked, "not keys", true, true, Outcome::Failed,
       "keystore unavailable: key file {file}: invalid stored keys", After::Unchanged, After::Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    // Every row gets its own home directory and a fresh fake, so no file, password or write count
    // carries over from the previous row.
    home = case_dir.path().string();
    entry = std::make_shared<FakeEntry>();
    entry->password = c.entry_text;
    entry->read_error = c.read_error;
    entry->write_ok = c.write_ok;
    // The "/dir" marker creates a directory at the key file's own path, so the path exists but is
    // not a regular file.
    if (c.file_text == "/dir") {
      fs::create_directories(key_file());
    } else if (c.file_text) {
      fs::create_directories(key_file().parent_path());
      ASSERT_TRUE(tavrin::auth::write_private_file(key_file(), *c.file_text, tavrin::platform::FinalLink::Refuse));
    }

    auto loaded = load_or_create_node_keys(places(c.with_home));
    switch (c.result) {
      case Outcome::EntryKeys:
        EXPECT_EQ(loaded, kEntryKeys);
        break;
      case Outcome::FileKeys:
        EXPECT_EQ(loaded, kFileKeys);
        break;
      case Outcome::NewKeys:
        // Fresh keys must differ from both fixed sets and carry a 32-byte sign_public.
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_NE(*loaded, kEntryKeys);
        EXPECT_NE(*loaded, kFileKeys);
        EXPECT_EQ(loaded->sign_public.size(), 32u);
        break;
      case Outcome::Failed: {
        ASSERT_FALSE(loaded);
        std::string expected = c.error;
        // The placeholder is six characters long and is replaced by the key file path of this row,
        // for example ".../.dormiq/node-keys.json".
        if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, key_file().string());
        EXPECT_EQ(loaded.error().display(), expected);
        break;
      }
    }

    // "(none)" is only a filler for failed loads. The NewKeys branches that compare against it
    // appear only in rows whose load succeeds.
    const std::string new_text = loaded ? write_stored_keys(*loaded) : std::string("(none)");
    switch (c.entry_after) {
      case After::Unchanged:
        EXPECT_EQ(entry->password, c.entry_text);
        break;
      case After::NewKeys:
        EXPECT_EQ(entry->password, new_text);
        break;
      case After::Absent:
        EXPECT_EQ(entry->password, std::nullopt);
        break;
    }
    // The write count is checked only where no store write is expected and the store would accept
    // one. Rows with a refusing store may legitimately have tried a write before they fell back to
    // the file.
    if (c.entry_after != After::NewKeys && c.write_ok) {
      EXPECT_EQ(entry->writes, 0);
    }
    switch (c.file_after) {
      case After::Unchanged:
        // For the folder marker there is no text to compare, so the check is only that the
        // directory is still there.
        if (c.file_text == "/dir") {
          EXPECT_TRUE(fs::is_directory(key_file()));
        } else {
          EXPECT_EQ(read_text(key_file()), *c.file_text);
        }
        break;
      case After::NewKeys: {
        EXPECT_EQ(read_text(key_file()), new_text);
        // A key file written by the fallback must be readable and writable by its owner only.
        struct stat st {};
        ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        break;
      }
      case After::Absent:
        EXPECT_FALSE(fs::exists(key_file()));
        break;
    }
  }
}

TEST_F(KeyStorage, CreatedKeysAreLoadedAgainUnchanged) {
  // With store_works false, every read reports NoStore, so the first call creates keys in the key
  // file and the second call must find them there.
  for (bool store_works : {true, false}) {
    SCOPED_TRACE(store_works ? "credential store" : "key file");
    TempDir case_dir;
    home = case_dir.path().string();
    entry = std::make_shared<FakeEntry>();
    entry->write_ok = store_works;
    if (!store_works) entry->read_error = kNoStore;
    auto first = load_or_create_node_keys(places());
    ASSERT_TRUE(first);
    auto second = load_or_create_node_keys(places());
    EXPECT_EQ(second, *first);
    // One write in both rounds. Either the store took the first write and the second load read it
    // back, or the store refused that single attempt and the second load read the file without
    // trying another write.
    EXPECT_EQ(entry->writes, 1);
  }
}

TEST_F(KeyStorage, SaveFallsBackToTheKeyFile) {
  struct Case {
    const char* name;
    bool write_ok;
    std::optional<std::string> home_override;  // relative to the temp dir; "" keeps the temp dir
    bool with_home;
    std::string error;
  };
  // A regular file used as the home directory, so creating .dormiq beneath it fails with ENOTDIR.
  const std::string blocker = (dir.path() / "a-file").string();
  (void)dir.write("a-file", "not a folder");
  const Case cases[] = {
      {"store takes it", true, {}, true, ""},
      {"store refuses", false, {}, true, ""},
      {"store refuses, no HOME", false, {}, false, "keystore unavailable: no home dir"},
      {"store refuses, folder cannot be made", false, blocker, true,
       "keystore unavailable: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing override leaves home as nullopt, so the places fall back to the fixture's temp dir
    // through value_or.
    home = c.home_override;
    entry = std::make_shared<FakeEntry>();
    entry->write_ok = c.write_ok;
    // The rows share one temp dir, so the key folder is removed first. That way a file can only
    // come from this row's save.
    fs::remove_all(dir.path() / ".dormiq");
    auto saved = save_node_keys(places(c.with_home), kEntryKeys);
    if (!c.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().display(), c.error);
      // Failing rows stop here. Their only expectation is the error text.
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().display();
    if (c.write_ok) {
      EXPECT_EQ(entry->password, write_stored_keys(kEntryKeys));
      // When the store accepts the keys, the save must not also write a key file.
      EXPECT_FALSE(fs::exists(key_file()));
    } else {
      EXPECT_EQ(read_text(key_file()), write_stored_keys(kEntryKeys));
    }
  }
}

TEST_F(KeyStorage, ReadKeyFile) {
  // With a home, the path is home/.dormiq/node-keys.json. An empty home string gives the same path
  // made relative, and no home gives no path.
  EXPECT_EQ(node_keys_file_path(places()), dir.path() / ".dormiq" / "node-keys.json");
  home = "";
  EXPECT_EQ(node_keys_file_path(places()), fs::path(".dormiq") / "node-keys.json");
  home.reset();
  EXPECT_EQ(node_keys_file_path(places(false)), std::nullopt);
  auto no_home = read_node_keys_file(places(false));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().display(), "keystore unavailable: no home dir");

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file; "/dir": a folder
    // Holds either the optional keys (empty when no file exists) or the KeysError the read must
    // return. The whole expected value is compared at once.
    KeysResult<std::optional<NodeKeys>> expected;
  };
  const Case cases[] = {
      {"missing", {}, std::optional<NodeKeys>()},
      {"valid", write_stored_keys(kFileKeys), std::optional<NodeKeys>(kFileKeys)},
      {"invalid", "[]", std::unexpected(KeysError::invalid_stored_keys())},
      {"not UTF-8", "\xff\xfe", std::unexpected(KeysError::unavailable("stream did not contain valid UTF-8"))},
      {"a folder", "/dir", std::unexpected(KeysError::unavailable("not a regular file"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one home, so the key folder is cleared before each setup.
    fs::remove_all(dir.path() / ".dormiq");
    if (c.content == "/dir") {
      fs::create_directories(key_file());
    } else if (c.content) {
      (void)dir.write(".dormiq/node-keys.json", *c.content);
    }
    EXPECT_EQ(read_node_keys_file(places()), c.expected);
  }
}

TEST_F(KeyStorage, AKeyFileOthersCanReadIsNarrowedWhenRead) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool logged;
  };
  // Any group or other permission bit on a readable file must be removed, while owner-only modes,
  // including the read-only 0400, stay exactly as they were.
  const Case cases[] = {
      {"readable by all", fs::perms(0644), true},
      {"readable by the group", fs::perms(0640), true},
      {"writable by others", fs::perms(0602), true},
      {"owner only", fs::perms(0600), false},
      {"owner read only", fs::perms(0400), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    home = case_dir.path().string();
    fs::create_directories(key_file().parent_path());
    ASSERT_TRUE(tavrin::auth::write_private_file(key_file(), write_stored_keys(kFileKeys),
                                                 tavrin::platform::FinalLink::Refuse));
    // The file is created owner-only and then forced to the row's mode, so the load is the only
    // thing that can change it back.
    fs::permissions(key_file(), c.mode, fs::perm_options::replace);
    std::vector<std::string> lines;
    KeyPlaces p = places();
    // Collects the log lines from the load, so the test can require exactly one line naming the
    // file when its mode was narrowed, and none otherwise.
    p.log = [&](std::string_view line) { lines.emplace_back(line); };

    EXPECT_EQ(load_or_create_node_keys(p), kFileKeys);
    const auto after = fs::status(key_file()).permissions();
    if (c.logged) {
      EXPECT_EQ(after, fs::perms(0600));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(key_file().string()), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("narrowed to 0600"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(after, c.mode);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(KeyStorage, BindingComparesPublicKeysOnly) {
  const std::string rebind = "keystore unavailable: node re-bind requires machine key from OS keystore";
  NodeKeys other_privates = kEntryKeys;
  other_privates.box_private.assign(32, 0xAA);
  other_privates.sign_private.assign(32, 0xBB);
  NodeKeys other_sign = kEntryKeys;
  // Flips the lowest bit of the last byte, 4 becoming 5, so sign_public differs from the stored
  // keys in a single bit.
  other_sign.sign_public.back() ^= 1;
  NodeKeys shorter_box = kEntryKeys;
  // Same bytes, one fewer: a length difference alone must also count as a different public key.
  shorter_box.box_public.pop_back();

  struct Case {
    const char* name;
    NodeKeys given;
    std::string error;
  };
  const Case cases[] = {
      {"same keys", kEntryKeys, ""},
      {"private halves differ", other_privates, ""},
      {"sign_public differs", other_sign, rebind},
      {"box_public shorter", shorter_box, rebind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored keys are always kEntryKeys. Only the given keys change between rows.
    entry->password = write_stored_keys(kEntryKeys);
    auto bound = verify_node_keys_binding(places(), c.given);
    if (c.error.empty()) {
      EXPECT_TRUE(bound) << bound.error().display();
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().display(), c.error);
    }
  }
  // An entry that cannot be parsed yields invalid_stored_keys instead of the re-bind error.
  entry->password = "{}";
  auto invalid = verify_node_keys_binding(places(), kEntryKeys);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), KeysError::invalid_stored_keys());
}

TEST_F(KeyStorage, PersistCheckedReadsBackWhatItSaved) {
  const std::string rebind = "keystore unavailable: node re-bind requires machine key from OS keystore";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // what the entry answers to a read (it refuses writes when set)
    std::optional<EntryReadError> read_error;
    bool write_ok;
    bool with_home;
    std::string error;
  };
  const Case cases[] = {
      {"store takes and answers", {}, {}, true, true, ""},
      {"no store: key file round trip", {}, kNoStore, false, true, ""},
      {"store refuses the write, answers other keys", write_stored_keys(kFileKeys), {}, false, true, rebind},
      {"store refuses the write, no HOME", {}, kNoStore, false, false, "keystore unavailable: no home dir"},
      {"store takes the write, locked for the read", {}, kLocked, true, true,
       "keystore unavailable: Platform secure storage failure: Cannot unlock collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    home = case_dir.path().string();
    entry = std::make_shared<FakeEntry>();
    entry->password = c.stored;
    entry->read_error = c.read_error;
    entry->write_ok = c.write_ok;
    auto persisted = persist_node_keys_checked(places(c.with_home), kEntryKeys);
    if (c.error.empty()) {
      EXPECT_TRUE(persisted) << persisted.error();
    } else {
      ASSERT_FALSE(persisted);
      EXPECT_EQ(persisted.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace dormiq
