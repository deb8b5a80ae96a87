#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "common/json_write.h"
#include "onboarding/network_flows.h"

namespace tavrin {

// The network commands of the page: each runs as its own task and answers the flow's result. The context gives
// the shared `state` and `slots`.
template <class Context>
std::vector<CommandSpec<Context>> network_commands(std::shared_ptr<const NetworkDeps> deps) {
  std::vector<CommandSpec<Context>> specs;
  specs.push_back(
      {"auto_join_mesh", RunOn::Async, replying<Context>([deps](const Context& c, const CommandArgs&) -> Reply {
         auto joined = enroll_and_join(*deps, *c.state, *c.slots);
         if (!joined) return std::unexpected(joined.error());
         return write_json(nlohmann::json(*joined));
       })});
  specs.push_back(
      {"leave_mesh_cmd", RunOn::Async, replying<Context>([deps](const Context& c, const CommandArgs&) -> Reply {
         auto left = leave_mesh(*deps, *c.state, *c.slots);
         if (!left) return std::unexpected(left.error());
         return std::string("null");
       })});
  specs.push_back(
      {"get_mesh_view", RunOn::Async, replying<Context>([deps](const Context& c, const CommandArgs&) -> Reply {
         auto view = get_mesh_view(*deps, *c.state);
         if (!view) return std::unexpected(view.error());
         return encode_mesh_view_reply(*view);
       })});
  return specs;
}

}  // namespace tavrin
