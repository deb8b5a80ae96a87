/*
 * Builds the ordered list of side processes the shell launches and sizes the model server from
 * host memory figures. Executables are searched relative to the executable directory; a missing
 * model server only drops its own entry, while a missing engine drops the three entries that run
 * it. Sizing turns sysctl and vm_stat text into a memory budget in gigabytes, and
 * tuning_for_budget turns that budget into loaded-model and parallel counts that reach the model
 * server and engine as environment variables. make_shared_stack wraps a finished plan with one
 * empty child slot per spec, for start-up to fill under the mutex.
 */
#include "stack/sidecar_plan.h"

#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/paths.h"

namespace tavrin {
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<SharedStack> make_shared_stack(std::vector<SidecarSpec> specs) {
  auto shared = std::make_shared<SharedStack>();
  // The slot count is taken before the move, since the size of a moved-from vector cannot be
  // relied on.
  shared->stack.children.resize(specs.size());
  shared->stack.specs = std::move(specs);
  return shared;
}

// ---- model server sizing ----

namespace {

// An optional leading '+' is dropped, then the text must be all digits: "+42" gives 42, while "",
// "-1", " 42", "42 " and "++4" give nothing, and so does a value above the uint64 range.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Invalid UTF-8 is replaced first and surrounding whitespace trimmed, so "17179869184\n" gives
// 17179869184.
std::optional<uint64_t> parse_sysctl_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  return parse_unsigned(trim_unicode_whitespace(text));
}

// A line matches only when `key` is followed directly by ':', so "Pages free" does not match a
// longer key that merely starts with it. Only the leading digits of the value count: "Pages free:
// 12345." gives 12345. A matching line with no digits is skipped and the search goes on.
std::optional<uint64_t> vm_stat_pages(std::string_view output, std::string_view key) {
  const std::string text = utf8_lossy(output);
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is taken whole and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = trim_unicode_whitespace(line.substr(key.size() + 1));
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0) continue;
    uint64_t count = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + digits, count);
    if (ec != std::errc{}) return std::nullopt;  // overflow ends the search
    return count;
  }
  return std::nullopt;
}

// Reads the number between "page size of " and " bytes", e.g. "(page size of 16384 bytes)" gives
// 16384; a missing marker or an unparsable number falls back to 4096.
uint64_t vm_stat_page_size(std::string_view output) {
  const std::string text = utf8_lossy(output);
  constexpr std::string_view kStart = "page size of ";
  size_t begin = text.find(kStart);
  if (begin == std::string::npos) return 4096;
  begin += kStart.size();
  size_t end = text.find(" bytes", begin);
  if (end == std::string::npos) return 4096;
  return parse_unsigned(trim_unicode_whitespace(std::string_view(text).substr(begin, end - begin))).value_or(4096);
}

// `budget` is in gigabytes. Example: budget 50 with 10 cores gives k 7, base 4, parallel 4, models
// 3; the loop then drops parallel while 3 × (6.7 + 8.3 × (p − 1)) exceeds 50 (94.8, then 69.9),
// and stops at 2 because 45 fits, giving {3, 2}. With budget 16 and 8 cores it gives {2, 1}.
ModelServerTuning tuning_for_budget(double budget, std::optional<uint64_t> cores) {
  uint32_t parallel = 1;
  const double k = std::floor(budget / 6.7);
  if (std::isfinite(k) && k >= 1) {
    const uint64_t base = cores && *cores != 0 ? std::min<uint64_t>(*cores, 4) : 1;
    // The clamp keeps the cast in range when a huge but finite budget makes k exceed uint32.
    const auto k_int = static_cast<uint64_t>(std::min(k, 4294967295.0));
    parallel = static_cast<uint32_t>(std::min(base, k_int));
  }
  uint32_t models = 1;
  // A NaN or infinite budget keeps one model, and parallel also stays 1 because k is then not
  // finite.
  if (std::isfinite(budget)) models = budget >= 20.1 ? 3 : budget >= 13.4 ? 2 : 1;
  while (parallel >= 2 && models * (6.7 + 8.3 * (parallel - 1)) > budget) --parallel;
  return {models, parallel};
}

// The budget is the smallest of the reclaimable memory (free, inactive and purgeable pages, in
// decimal GB), 60% of total memory in binary GiB, and the wired limit when one is set. Example: 16
// GiB total caps it at 9.6, and 300000 pages of 16384 bytes give 4.9152, so the budget is 4.9152,
// k is 0 and the result is {1, 1}.
ModelServerTuning tune_model_server(const HostMemoryFigures& f) {
  if (!f.total_bytes || *f.total_bytes == 0) return {2, 1};
  if (!f.vm_stat_output) return {1, 1};
  const std::string& out = *f.vm_stat_output;
  const auto free_pages = vm_stat_pages(out, "Pages free");
  const auto inactive = vm_stat_pages(out, "Pages inactive");
  const auto purgeable = vm_stat_pages(out, "Pages purgeable");
  // Any one of the three counts is enough; the missing ones count as zero pages.
  if (!free_pages && !inactive && !purgeable) return {1, 1};
  const uint64_t pages = free_pages.value_or(0) + inactive.value_or(0) + purgeable.value_or(0);
  const double available = static_cast<double>(pages * vm_stat_page_size(out)) / 1'000'000'000.0;
  double budget = std::min(available, static_cast<double>(*f.total_bytes) / 1073741824.0 * 0.6);
  if (f.wired_limit_mb && *f.wired_limit_mb != 0)
    budget = std::min(budget, static_cast<double>(*f.wired_limit_mb) / 1024.0);
  return tuning_for_budget(budget, f.performance_cores);
}

// The empty figures have no total, so this always yields {2, 1}.
ModelServerTuning model_server_tuning() { return tune_model_server({}); }

// ---- the plan ----

std::string update_manifest_url() {
  if (auto env = env_value("ZELT_UPDATE_MANIFEST_URL")) return *env;
  if (auto file = config_value("update_manifest_url")) return *file;
  return "https://downloads.dormiq.net/Tavrin/linux-x86_64/public/latest.json";
}

namespace {

// Candidates are tried in list order and the first that exists wins; a filesystem error counts as
// absent. Without an executable directory nothing is found, so the plan comes out empty.
std::optional<fs::path> first_existing(const std::optional<fs::path>& exe_dir, std::initializer_list<const char*> candidates) {
  if (!exe_dir) return std::nullopt;
  for (const char* relative : candidates) {
    fs::path p = *exe_dir / relative;
    std::error_code ec;
    if (fs::exists(p, ec)) return p;  // a folder counts too; nothing checks that it runs
  }
  return std::nullopt;
}

// Case-insensitive; only these four values turn the integrated GPU off, and an unset or other
// value leaves it on.
bool igpu_disabled() {
  const auto raw = env_value("QZ_OLLAMA_IGPU");
  if (!raw) return false;
  const std::string v = ascii_lower(*raw);
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

}  // namespace

// Run directories sit under data/run. The models folder is created up front, with errors ignored,
// because the model server's environment points at it.
std::vector<SidecarSpec> build_stack_plan_in(const std::optional<fs::path>& exe_dir, std::string_view model_server_url,
                                             uint16_t model_server_port, std::string_view composition_id) {
  const fs::path data = app_data_dir();
  const fs::path run = data / "run";
  const fs::path models = data / "models";
  std::error_code ec;
  fs::create_directories(models, ec);
  const fs::path scheduler_db = data / "scheduler.db";
  const fs::path node_home = data / "node";
  const std::string app_version(kAppVersion);
  std::vector<SidecarSpec> plan;

  // The same port is both the launch's port and the port start-up probes for readiness; the
  // executable path fills two launch fields.
  auto spec = [&](std::string name, std::string run_name, const fs::path& exe, std::vector<std::string> args, Env env,
                  std::string health, std::optional<fs::path> workdir, uint16_t port, uint64_t timeout) {
    SidecarSpec s;
    s.name = std::move(name);
    s.run_dir = run / run_name;
    s.launch = {path_text(exe), std::move(args), std::move(env), path_text(exe), app_version, std::move(health),
                std::move(workdir), port};
    s.probe_port = port;
    s.ready_timeout_secs = timeout;
    return s;
  };

  const auto model_server = first_existing(exe_dir, {"_up_/sidecar-dist/ollama-runtime/ollama.exe",
                                                     "../Resources/_up_/sidecar-dist/ollama-runtime/ollama",
                                                     "../Resources/ollama-runtime/ollama", "ollama-runtime/ollama"});
  if (model_server) {
    const std::string exe = path_text(*model_server);
    const ModelServerTuning tuning = model_server_tuning();
    Env env = zelt::runtime::model_server_env(model_server_port, models);
    env.emplace_back("OLLAMA_NO_CLOUD", "1");
    env.emplace_back("OLLAMA_MAX_LOADED_MODELS", std::to_string(tuning.max_loaded_models));
    env.emplace_back("OLLAMA_NUM_PARALLEL", std::to_string(tuning.parallel));
    if (!igpu_disabled()) env.emplace_back("OLLAMA_IGPU_ENABLE", "1");
    plan.push_back(spec("ollama", "ollama", *model_server, zelt::runtime::model_server_args(exe, model_server_port),
                        std::move(env), "/api/version", zelt::runtime::model_server_workdir(exe), model_server_port, 30));
  } else {
    log_line("app-owned ollama not found; model runtime disabled");
  }

  const auto engine = first_existing(
      exe_dir, {"_up_/sidecar-dist/qz-engine/qz-engine.exe", "sidecar-dist/qz-engine/qz-engine.exe",
                "qz-engine/qz-engine.exe", "../Resources/_up_/sidecar-dist/qz-engine/qz-engine",
                "../Resources/qz-engine/qz-engine", "qz-engine/qz-engine"});
  // The scheduler, node runner and engine all run this one executable, so without it the plan
  // holds at most the model server.
  if (!engine) {
    log_line("qz-engine sidecar not found; cabrane will not serve");
    return plan;
  }

  const std::string bind_host = scheduler_bind_host();
  // Port 9000 here must stay equal to the scheduler spec's port below.
  const std::string scheduler_url = "http://" + bind_host + ":9000";
  const std::string model_url(model_server_url);

  // The scheduler and the node runner are given the same database path; the node runner's run
  // directory is "node-run", not its name.
  plan.push_back(spec("scheduler", "scheduler", *engine, {"scheduler"},
                      {{"PYTHONDONTWRITEBYTECODE", "1"},
                       {"ZELT_SCHEDULER_DB", path_text(scheduler_db)},
                       {"QZ_SCHEDULER_BIND_HOST", bind_host}},
                      "/healthz", std::nullopt, 9000, 20));
  plan.push_back(spec("node", "node-run", *engine, {"node"},
                      {{"PYTHONDONTWRITEBYTECODE", "1"},
                       {"ZELT_SCHEDULER_DB", path_text(scheduler_db)},
                       {"ZELT_OLLAMA_URL", model_url},
                       {"ZELT_TRANSPORT", "pull"},
                       {"ZELT_HOME", path_text(node_home)}},
                      "/health", std::nullopt, 9100, 30));

  // The engine reaches the scheduler over HTTP on the bind host, and the model server by the given
  // URL.
  Env engine_env = {{"PYTHONDONTWRITEBYTECODE", "1"},
                    {"ZELT_SCHEDULER_URL", scheduler_url},
                    {"ZELT_OLLAMA_URL", model_url},
                    {"PYTHONUTF8", "1"},
                    {"PYTHONIOENCODING", "utf-8:replace"}};
  // Passed through exactly as set, blank included.
  if (const char* local = std::getenv("TAVRIN_LOCAL_MODE"); local && is_valid_utf8(local))
    engine_env.emplace_back("TAVRIN_LOCAL_MODE", local);
  // The same control-plane URL is passed under two names.
  const std::string quarn = control_plane_url();
  engine_env.emplace_back("ZELTQUARN_URL", quarn);
  engine_env.emplace_back("ZELT_GATEWAY_URL", quarn);
  engine_env.emplace_back("ZELT_COMPOSITION_RUN_DIR", path_text(run));
  // This is the file write_composition_state writes, data/run/composition_state.json.
  engine_env.emplace_back("ZELT_COMPOSITION_STATE_PATH", path_text(run / "composition_state.json"));
  engine_env.emplace_back("ZELT_COMPOSITION_ID", std::string(composition_id));
  engine_env.emplace_back("ZELT_UPDATE_MANIFEST_URL", update_manifest_url());
  engine_env.emplace_back("ZELT_RESIDENCY_CAP", std::to_string(model_server_tuning().max_loaded_models));
  // The engine gets its port as its only argument and is probed for health at "/".
  plan.push_back(spec("engine", "engine", *engine, {"8901"}, std::move(engine_env), "/", std::nullopt, 8901, 30));
  return plan;
}

std::vector<SidecarSpec> build_stack_plan(std::string_view model_server_url, uint16_t model_server_port,
                                          std::string_view composition_id) {
  // When the executable directory cannot be found, the plan is empty.
  return build_stack_plan_in(platform::executable_dir(), model_server_url, model_server_port, composition_id);
}

}  // namespace tavrin
