/*
 * Supplies the real implementations behind several NetworkDeps members. probe_host_facts runs the
 * probe once and derives the hardware profile and the assessment from that one capacity reading.
 * start_job_agent unpacks the request into the agent server start. plug_in_job_agent assigns six
 * members and leaves the others to the caller.
 */
#include "onboarding/network_outside.h"

#include "dormiq-core/agent/agent_host.h"
#include "dormiq-core/agent/model_server.h"
#include "dormiq-core/enrollment/enrollment.h"
#include "dormiq-core/model_manager/catalog/assessment.h"

namespace tavrin {

HostFacts probe_host_facts(HostProbe& probe, bool runtime_flag) {
  HostFacts facts;
  facts.capacity = probe.probe_host_capacity();
  facts.profile = dormiq::hardware_profile_from_capacity(facts.capacity);
  facts.assessment = dormiq::build_assessment(facts.capacity, runtime_flag);
  return facts;
}

std::expected<dormiq::StartedAgent, dormiq::AgentBindError> start_job_agent(AgentStartRequest request) {
  return dormiq::start_agent_server(std::move(request.identity), std::move(request.stats), request.allowlist_seed,
                                    request.port);
}

void plug_in_job_agent(NetworkDeps& deps, std::shared_ptr<HostProbe> probe) {
  // Each lambda holds its own copy of the shared probe, so the probe stays alive as long as the
  // deps do.
  deps.probe_host = [probe](bool runtime_flag) { return probe_host_facts(*probe, runtime_flag); };
  deps.is_model_runtime_installed = [probe] { return probe->is_model_runtime_installed(); };
  deps.list_local_models = [](const std::string& url) { return dormiq::list_local_models(url); };
  deps.start_agent = start_job_agent;
  deps.node_name = [] { return dormiq::default_node_name(); };
  deps.choose_agent_host = [](const std::string& scheduler_url) { return dormiq::choose_agent_host(scheduler_url); };
}

}  // namespace tavrin
