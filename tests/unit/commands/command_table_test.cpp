/*
 * Exercises CommandTable by registering one inline command per CommandArgs reader, each replying
 * with the JSON of what it read, then invoking them by name with JSON or bytes payloads. create
 * takes a sink for Async tasks, and the tests collect those tasks in a deque and run them by hand,
 * so a reply can be checked both before and after the body runs. The tests pin the exact text of
 * argument errors and cover bytes payloads, unknown names, duplicate registration and argument
 * errors raised inside an Async body.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/matchers.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

struct TestContext {};

// Each argument kind behind a command of its own, replying with what it read.
std::vector<CommandSpec<TestContext>> kind_commands() {
  // Wraps a reader into a command body. A reader error becomes the reply's error unchanged;
  // otherwise the value is serialised with nlohmann::json, so true replies as the text true and an
  // empty string as two quote characters.
  auto echo = [](auto read) {
    return replying<TestContext>([read](const TestContext&, const CommandArgs& args) -> Reply {
      auto value = read(args);
      if (!value) return std::unexpected(value.error());
      return Json(*value).dump();
    });
  };
  // Same, for readers that return an optional. An absent value replies with the literal text null,
  // so a missing key and an explicit null look alike.
  auto optional_echo = [](auto read) {
    return replying<TestContext>([read](const TestContext&, const CommandArgs& args) -> Reply {
      auto value = read(args);
      if (!value) return std::unexpected(value.error());
      return *value ? Json(**value).dump() : std::string("null");
    });
  };
  return {
      {"flag", RunOn::Inline, echo([](const CommandArgs& a) { return a.flag("paused"); })},
      {"text", RunOn::Inline, echo([](const CommandArgs& a) { return a.text("content"); })},
      {"u32", RunOn::Inline, echo([](const CommandArgs& a) { return a.u32("percent"); })},
      {"i32", RunOn::Inline, echo([](const CommandArgs& a) { return a.i32("delta"); })},
      {"opt_text", RunOn::Inline, optional_echo([](const CommandArgs& a) { return a.optional_text("connection"); })},
      {"opt_list", RunOn::Inline, optional_echo([](const CommandArgs& a) { return a.optional_text_list("modelIds"); })},
      {"two", RunOn::Inline,
       replying<TestContext>([](const TestContext&, const CommandArgs& a) -> Reply {
         // Readers run in order and the first error is returned, so a payload that is wrong for
         // both keys reports only includeOptional.
         auto first = a.flag("includeOptional");
         if (!first) return std::unexpected(first.error());
         auto second = a.optional_text_list("modelIds");
         if (!second) return std::unexpected(second.error());
         return std::string("ran");
       })},
  };
}

class CommandTableTest : public ::testing::Test {
 protected:
  // The sink pushes tasks onto tasks_. The inline commands registered here reply during invoke
  // itself, which ArgumentKinds relies on.
  CommandTableTest()
      : table_(CommandTable<TestContext>::create(kind_commands(), [this](std::function<void()> task) {
                 tasks_.push_back(std::move(task));
               }).value()) {}

  // Invokes name with no context parts and returns the reply only if it arrived before invoke
  // returned. An unknown name fails the test through EXPECT_TRUE and yields an empty optional.
  std::optional<Reply> call(const std::string& name, Payload payload) {
    std::optional<Reply> answer;
    const bool known = table_.invoke(name, std::move(payload), {}, [&](Reply r) { answer = std::move(r); });
    EXPECT_TRUE(known) << name;
    return answer;
  }

  CommandTable<TestContext> table_;
  std::deque<std::function<void()>> tasks_;
};

TEST_F(CommandTableTest, ArgumentKinds) {
  struct Case {
    std::string command;
    std::string payload;
    Reply reply;
  };
  // Builds the exact error text: invalid args, the key in backticks, for command, the name in
  // backticks, a colon, then the reason.
  auto invalid = [](std::string key, std::string command, std::string reason) -> Reply {
    return std::unexpected("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  // Numbers are typed by their JSON spelling: 100.0 and 1e2 are floating point and refused for u32
  // even though the value fits. Range is checked per type: 4294967295 fits u32 but 4294967296 does
  // not, and i32 spans -2147483648 to 2147483647. An array payload lacks every key, and extra keys
  // are ignored.
  const std::vector<Case> cases = {
      {"flag", R"({"paused":true})", "true"},
      {"flag", R"({"paused":false,"extra":[1,2]})", "false"},
      {"flag", R"({})", invalid("paused", "flag", "command flag missing required key paused")},
      {"flag", R"({"paused":null})", invalid("paused", "flag", "invalid type: null, expected a boolean")},
      {"flag", R"({"paused":"true"})", invalid("paused", "flag", "invalid type: string \"true\", expected a boolean")},
      {"flag", R"([true])", invalid("paused", "flag", "command flag missing required key paused")},
      {"text", R"({"content":""})", "\"\""},
      {"text", R"({"content":5})", invalid("content", "text", "invalid type: integer `5`, expected a string")},
      {"u32", R"({"percent":100})", "100"},
      {"u32", R"({"percent":4294967295})", "4294967295"},
      {"u32", R"({"percent":100.0})", invalid("percent", "u32", "invalid type: floating point `100.0`, expected u32")},
      {"u32", R"({"percent":1e2})", invalid("percent", "u32", "invalid type: floating point `100.0`, expected u32")},
      {"u32", R"({"percent":-5})", invalid("percent", "u32", "invalid value: integer `-5`, expected u32")},
      {"u32", R"({"percent":4294967296})", invalid("percent", "u32", "invalid value: integer `4294967296`, expected u32")},
      {"i32", R"({"delta":-2147483648})", "-2147483648"},
      {"i32", R"({"delta":2147483647})", "2147483647"},
      {"i32", R"({"delta":2147483648})", invalid("delta", "i32", "invalid value: integer `2147483648`, expected i32")},
      {"i32", R"({"delta":-10.5})", invalid("delta", "i32", "invalid type: floating point `-10.5`, expected i32")},
      {"i32", R"({})", invalid("delta", "i32", "command i32 missing required key delta")},
      {"opt_text", R"({})", "null"},
      {"opt_text", R"({"connection":null})", "null"},
      {"opt_text", R"({"connection":"google-oauth2"})", "\"google-oauth2\""},
      {"opt_text", R"({"connection":1})", invalid("connection", "opt_text", "invalid type: integer `1`, expected a string")},
      {"opt_list", R"({"modelIds":["a","b"]})", R"(["a","b"])"},
      {"opt_list", R"({"modelIds":["a",2]})", invalid("modelIds", "opt_list", "invalid type: integer `2`, expected a string")},
      {"opt_list", R"({"modelIds":"a"})", invalid("modelIds", "opt_list", "invalid type: string \"a\", expected a sequence")},
      {"two", R"({"modelIds":5})", invalid("includeOptional", "two", "command two missing required key includeOptional")},
      {"two", R"({"includeOptional":true})", "ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    auto reply = call(c.command, Json::parse(c.payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
}

// A bytes payload has no keys, so the first keyed read fails with a message naming both the key
// and the payload kind.
TEST_F(CommandTableTest, BytesPayloadIsRefusedByKey) {
  auto reply = call("flag", BytesPayload{"\x01\x02"});
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ErrorIs("invalid args `paused` for command `flag`: command flag expected a value for key "
                              "paused but the IPC call used a bytes payload"));
}

// Lookup is exact: a different case, a trailing space or an empty name all miss. invoke then
// returns false and never calls the reply callback. command_not_found only formats its text.
TEST_F(CommandTableTest, UnknownNamesAreNotAnswered) {
  bool answered = false;
  for (const std::string name : {"Flag", "flag ", "", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table_.invoke(name, Json::object(), {}, [&](Reply) { answered = true; }));
  }
  EXPECT_FALSE(answered);
  EXPECT_EQ(command_not_found("Logout"), "Command Logout not found");
}

// Appending a copy of the first spec repeats the name flag, so create returns an error instead of
// a table.
TEST(CommandTableCreate, RefusesDuplicateNames) {
  auto specs = kind_commands();
  specs.push_back(specs.front());
  auto table = CommandTable<TestContext>::create(std::move(specs), [](std::function<void()>) {});
  EXPECT_THAT(table, ErrorIs("command flag registered twice"));
}

// For an Async command, invoke only queues a task. The argument check runs inside that task, so
// the error reaches the callback when the task runs; invoke itself still returns true.
TEST(CommandTableAsync, ArgumentErrorArrivesAsTheTaskReply) {
  std::deque<std::function<void()>> tasks;
  std::vector<CommandSpec<TestContext>> specs = {
      {"download", RunOn::Async,
       replying<TestContext>([](const TestContext&, const CommandArgs& a) -> Reply {
         auto include = a.flag("includeOptional");
         if (!include) return std::unexpected(include.error());
         return std::string("[]");
       })}};
  auto table = CommandTable<TestContext>::create(std::move(specs), [&](std::function<void()> t) {
                 tasks.push_back(std::move(t));
               }).value();
  std::optional<Reply> answer;
  EXPECT_TRUE(table.invoke("download", Json::object(), {}, [&](Reply r) { answer = std::move(r); }));
  EXPECT_FALSE(answer);  // invoke returned before the body ran
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, ErrorIs("invalid args `includeOptional` for command `download`: command download missing "
                               "required key includeOptional"));
}

}  // namespace
}  // namespace tavrin
