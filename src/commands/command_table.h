#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "state/app_settings.h"

namespace tavrin {

// What a page call carries: a JSON value (normally an object of named arguments) or raw bytes.
struct BytesPayload {
  std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

// A reply: compact JSON text on success, the error text otherwise.
using Reply = Result<std::string>;
using ReplyFn = std::function<void(Reply)>;

// Reads a call's page arguments by key, with the texts the page sees for a missing or mistyped argument.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Result<bool> flag(std::string_view key) const;
  [[nodiscard]] Result<uint32_t> u32(std::string_view key) const;
  [[nodiscard]] Result<int32_t> i32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  [[nodiscard]] Result<AppSettings> settings(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  // The value under `key`, or the "missing"/"bytes payload" error; null counts as present here.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  template <class T, class Read>
  Result<T> required(std::string_view key, Read read) const;
  template <class T, class Read>
  Result<std::optional<T>> optional(std::string_view key, Read read) const;

  std::string command_;
  const Payload& payload_;
};

enum class RunOn { Inline, Async };

// One command: its name, where it runs, and its body. The body replies exactly once through the ReplyFn,
// either before it returns or later (a dialog answered by the user).
template <class Context>
struct CommandSpec {
  std::string name;
  RunOn run = RunOn::Inline;
  std::function<void(const Context&, const CommandArgs&, ReplyFn)> body;
};

// Runs work off the calling thread (the asynchronous task runtime).
using TaskRunner = std::function<void(std::function<void()>)>;

template <class Context>
class CommandTable {
 public:
  // Refuses a name registered twice.
  [[nodiscard]] static Result<CommandTable> create(std::vector<CommandSpec<Context>> specs, TaskRunner tasks) {
    CommandTable table;
    table.tasks_ = std::move(tasks);
    for (auto& spec : specs) {
      const std::string name = spec.name;
      if (!table.commands_.emplace(name, std::make_shared<CommandSpec<Context>>(std::move(spec))).second)
        return error("command " + name + " registered twice");
    }
    return table;
  }

  // False when the name is not a command (the caller answers "Command {} not found"); otherwise the call is
  // answered, now or later, through `reply`.
  bool invoke(const std::string& name, Payload payload, Context context, ReplyFn reply) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    std::shared_ptr<const CommandSpec<Context>> spec = it->second;
    auto run = [spec, name, payload = std::move(payload), context = std::move(context),
                reply = std::move(reply)]() mutable {
      const CommandArgs args(name, payload);
      spec->body(context, args, std::move(reply));
    };
    if (spec->run == RunOn::Async) {
      auto routed = routes_.find(name);
      (routed == routes_.end() ? tasks_ : routed->second)(std::move(run));
    } else {
      run();
    }
    return true;
  }

  bool contains(const std::string& name) const { return commands_.contains(name); }
  size_t size() const { return commands_.size(); }

  // Asynchronous calls of `name` run on `tasks` instead of the table's runner, so that commands which can
  // wait long on one service never queue the others behind them. False for a name that is not a command.
  bool route(const std::string& name, TaskRunner tasks) {
    if (!commands_.contains(name)) return false;
    routes_[name] = std::move(tasks);
    return true;
  }

 private:
  std::map<std::string, std::shared_ptr<const CommandSpec<Context>>, std::less<>> commands_;
  std::map<std::string, TaskRunner, std::less<>> routes_;
  TaskRunner tasks_;
};

std::string command_not_found(std::string_view name);

// At most one call of the command runs at a time: a call that arrives while one runs is answered with that
// call's answer instead of running the body again. Only for commands whose answer does not depend on the
// call's arguments; a page that polls a slow service then holds one worker, not one per poll.
template <class Context>
CommandSpec<Context> sharing_one_answer(CommandSpec<Context> spec) {
  struct Flight {
    std::mutex mutex;
    bool running = false;
    std::vector<ReplyFn> waiting;
  };
  auto flight = std::make_shared<Flight>();
  auto body = std::move(spec.body);
  spec.body = [flight, body = std::move(body)](const Context& context, const CommandArgs& args, ReplyFn reply) {
    {
      std::lock_guard lock(flight->mutex);
      flight->waiting.push_back(std::move(reply));
      if (flight->running) return;
      flight->running = true;
    }
    body(context, args, [flight](Reply answer) {
      std::vector<ReplyFn> waiting;
      {
        std::lock_guard lock(flight->mutex);
        waiting.swap(flight->waiting);
        flight->running = false;
      }
      for (auto& waiter : waiting) waiter(answer);
    });
  };
  return spec;
}

// Adapts a body that computes its reply at once.
template <class Context, class F>
auto replying(F f) {
  return [f = std::move(f)](const Context& context, const CommandArgs& args, ReplyFn reply) {
    reply(f(context, args));
  };
}

}  // namespace tavrin
