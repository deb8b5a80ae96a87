/*
 * Tests the runtime lock file. runtime_lock_text renders a RuntimeLockfile as JSON indented by two
 * spaces, with its keys in a fixed order. parse_runtime_lock reads a lock back from either a keyed
 * object or a six-element array. read_runtime_lock and write_runtime_lock carry the lock through a
 * file, and lock_matches_process decides whether a process command line belongs to a lock. The
 * parse table pins the accepted pid and port ranges and the strictness about keys, nesting depth,
 * value types, trailing text and UTF-8.
 */
#include "zelt-runtime-manager/runtime_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelt::runtime {
namespace {

// The backslashes in this path show that the rendered text escapes them, doubling each one inside
// the JSON string.
const RuntimeLockfile kLock{4120, 8901, "C:\\Tavrin\\qz-engine\\qz-engine.exe", "0.1.0", "2026-03-01T10:20:30.456Z",
                            "0f8fad5b-d9cb-469f-a165-70867728950e"};

TEST(RuntimeLockText, HasTheExactPrettyForm) {
  EXPECT_EQ(runtime_lock_text(kLock),
            "{\n"
            "  \"pid\": 4120,\n"
            "  \"port\": 8901,\n"
            "  \"binary_path\": \"C:\\\\Tavrin\\\\qz-engine\\\\qz-engine.exe\",\n"
            "  \"app_version\": \"0.1.0\",\n"
            "  \"started_at\": \"2026-03-01T10:20:30.456Z\",\n"
            "  \"runtime_instance_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n"
            "}");
}

TEST(ReadRuntimeLock, AcceptsAndRejects) {
  // The four text fields shared by most cases; they come after pid and port, so each case changes
  // only the part it tests.
  const std::string tail = R"("binary_path":"/b","app_version":"0.1.0","started_at":"t","runtime_instance_id":"i")";
  struct Case {
    std::string name, text;
    std::optional<RuntimeLockfile> expect;
  };
  const RuntimeLockfile base{7, 9000, "/b", "0.1.0", "t", "i"};
  // Copies base with another pid and port. The limits case uses it with 4294967295 and 65535, the
  // largest uint32_t and uint16_t, which must still parse.
  auto with_pid = [&](uint32_t pid, uint16_t port) {
    RuntimeLockfile l = base;
    l.pid = pid;
    l.port = port;
    return l;
  };
  // An unknown key is skipped whatever its value, but one nested 200 brackets deep is refused, so
  // nesting depth is limited even where the value is thrown away. From "array of five" on, every
  // case expects refusal.
  const std::vector<Case> cases = {
      {"object", R"({"pid":7,"port":9000,)" + tail + "}", base},
      {"keys in another order, white space around",
       " \n{\"runtime_instance_id\":\"i\",\"started_at\":\"t\",\"app_version\":\"0.1.0\",\"binary_path\":\"/b\","
       "\"port\":9000,\"pid\":7}\n\t ",
       base},
      {"array of six", R"([7, 9000, "/b", "0.1.0", "t", "i"])", base},
      {"extra key skipped", R"({"pid":7,"port":9000,"extra":[1,{"x":null}],)" + tail + "}", base},
      {"extra key nested too deep", R"({"pid":7,"port":9000,"extra":)" + std::string(200, '[') + std::string(200, ']') + "," + tail + "}", std::nullopt},
      {"limits", R"({"pid":4294967295,"port":65535,)" + tail + "}", with_pid(4294967295u, 65535)},
      {"own pretty form", runtime_lock_text(base), base},
      {"array of five", R"([7, 9000, "/b", "0.1.0", "t"])", std::nullopt},
      {"array of seven", R"([7, 9000, "/b", "0.1.0", "t", "i", 1])", std::nullopt},
      {"missing key", R"({"pid":7,"port":9000,"binary_path":"/b","app_version":"0.1.0","started_at":"t"})",
       std::nullopt},
      {"key case differs", R"({"PID":7,"port":9000,)" + tail + "}", std::nullopt},
      {"duplicate key", R"({"pid":7,"pid":7,"port":9000,)" + tail + "}", std::nullopt},
      {"duplicate extra key", R"({"x":1,"x":2,"pid":7,"port":9000,)" + tail + "}", std::nullopt},
      {"pid negative", R"({"pid":-1,"port":9000,)" + tail + "}", std::nullopt},
      {"pid beyond 32 bits", R"({"pid":4294967296,"port":9000,)" + tail + "}", std::nullopt},
      {"pid with fraction", R"({"pid":7.0,"port":9000,)" + tail + "}", std::nullopt},
      {"pid as text", R"({"pid":"7","port":9000,)" + tail + "}", std::nullopt},
      {"port beyond 16 bits", R"({"pid":7,"port":65536,)" + tail + "}", std::nullopt},
      {"port beyond 64 bits", R"({"pid":7,"port":18446744073709551616,)" + tail + "}", std::nullopt},
      {"text field null", R"({"pid":7,"port":9000,"binary_path":null,"app_version":"0.1.0","started_at":"t","runtime_instance_id":"i"})",
       std::nullopt},
      {"trailing text", R"({"pid":7,"port":9000,)" + tail + "} x", std::nullopt},
      {"two values", R"({"pid":7,"port":9000,)" + tail + "}{}", std::nullopt},
      {"invalid UTF-8 in a string", "{\"pid\":7,\"port\":9000,\"binary_path\":\"/\xFF\",\"app_version\":\"0.1.0\","
                                    "\"started_at\":\"t\",\"runtime_instance_id\":\"i\"}",
       std::nullopt},
      {"not JSON", "pid=7", std::nullopt},
      {"empty", "", std::nullopt},
      {"a number", "7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_runtime_lock(c.text), c.expect);
  }
}

TEST(ReadRuntimeLock, MissingFileIsNoLockAndWriteRoundTrips) {
  tavrin::testing::TempDir dir;
  // A file that does not exist reads as no lock rather than as an error.
  EXPECT_EQ(read_runtime_lock(dir / "runtime.lock"), std::nullopt);
  ASSERT_TRUE(write_runtime_lock(kLock, dir / "runtime.lock"));
  EXPECT_EQ(read_runtime_lock(dir / "runtime.lock"), kLock);
  EXPECT_EQ(tavrin::testing::read_text(dir / "runtime.lock"), runtime_lock_text(kLock));
  // After a successful write, no runtime.lock.tmp may be left beside the lock.
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.lock.tmp"));
}

TEST(LockMatchesProcess, BinaryPathThenInstanceId) {
  struct Case {
    std::string name, command, binary, id;
    bool match;
  };
  // The binary path is compared regardless of case and slash direction. When the path is empty or
  // absent from the command line, the instance id is searched for exactly as written, and with
  // both fields empty nothing matches.
  const std::vector<Case> cases = {
      {"binary in other case and slashes", "\"c:/tavrin/QZ-ENGINE/qz-engine.exe\" --role scheduler",
       "C:\\Tavrin\\qz-engine\\qz-engine.exe", "id-1", true},
      {"binary absent, id present", "/usr/bin/python3 worker id-1", "/opt/t/qz-engine", "id-1", true},
      {"empty binary falls back to id", "x --instance=ID-1", "", "ID-1", true},
      {"id compared without normalising", "x id-1", "", "ID-1", false},
      {"neither", "/usr/bin/other", "/opt/t/qz-engine", "id-1", false},
      {"both empty", "/opt/t/qz-engine", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from kLock, so only binary_path and runtime_instance_id change from case to case.
    RuntimeLockfile lock = kLock;
    lock.binary_path = c.binary;
    lock.runtime_instance_id = c.id;
    EXPECT_EQ(lock_matches_process(c.command, lock), c.match);
  }
}

}  // namespace
}  // namespace zelt::runtime
