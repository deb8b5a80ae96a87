#include "shell/app_assembly.h"

#include <pthread.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "auth/refresh.h"
#include "auth/session_commands.h"
#include "common/http_client.h"
#include "common/log.h"
#include "dormiq-core/model_manager/installed_models.h"
#include "install_guard/duplicate_banner.h"
#include "install_guard/duplicate_scan.h"
#include "keystore_gate/gate_sources.h"
#include "keystore_gate/system_read.h"
#include "manifest/app_context.h"
#include "onboarding/network_flows.h"
#include "onboarding/product_network.h"
#include "manifest/page_policy.h"
#include "model_convergence/convergence.h"
#include "onboarding/onboarding_commands.h"
#include "platform/browser.h"
#include "platform/exit_signals.h"
#include "platform/host_facts.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/system_clock.h"
#include "settings/linux/xdg_autostart.h"
#include "settings/ui_zoom.h"
#include "shell/commands.h"
#include "commands/contribute_switch.h"
#include "shell/engine_watch.h"
#include "shell/startup.h"
#include "shell/task_pool.h"
#include "shell/window_download_events.h"
#include "stack/stack_stop.h"
#include "webview/window_backend.h"
#include "webview/shell_config.h"

namespace tavrin {
namespace {

[[noreturn]] void fail(const std::string& message) { exit_stopping_stack(101, message); }

// The application configuration is built on a thread with an 8 MiB stack, as the embedded assets are
// decompressed there.
manifest::AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<manifest::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "qz-app-context");
        static_cast<Job*>(data)->context = manifest::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fail("the generated application configuration failed during its creation");
  return std::move(*job.context);
}

// WebKit's network process makes every connection of the window. It is this process's child, looked for again only
// once one found before has ended (WebKit then starts another), so a usual look costs a read of its descriptors.
class WindowNetworkProcess {
 public:
  std::vector<uint32_t> pids() {
    if (handles_.empty() || std::any_of(handles_.begin(), handles_.end(), [](const auto& h) { return h.ended(); }))
      find();
    std::vector<uint32_t> pids;
    for (const auto& handle : handles_) pids.push_back(handle.pid());
    return pids;
  }

 private:
  void find() {
    handles_.clear();
    for (uint32_t pid : platform::own_children())
      if (platform::executable_name(pid) == "WebKitNetworkProcess")
        if (auto handle = platform::ProcessHandle::open(pid)) handles_.push_back(std::move(*handle));
  }

  std::vector<platform::ProcessHandle> handles_;
};

webview::ShellConfig shell_config(const manifest::AppContext& context, EngineSource engine) {
  webview::ShellConfig config;
  const manifest::WindowConfig* main = context.window(manifest::kMainWindowLabel);
  if (!main) fail("failed to build Tavrin cabrane: no window \"main\" in the application configuration");
  config.window.label = main->label;
  config.window.title = main->title;
  config.window.width = main->size.width;
  config.window.height = main->size.height;
  if (main->min_size) {
    config.window.min_width = main->min_size->width;
    config.window.min_height = main->min_size->height;
  }
  config.window.resizable = main->resizable;
  config.window.center = main->centered;
  config.window.url = main->url;
  config.window.background =
      webview::Colour{main->background.r, main->background.g, main->background.b, main->background.a};
  config.window.icon = webview::IconImage{manifest::kIconSide, manifest::kIconSide,
                                          std::vector<std::uint8_t>(context.icon.begin(), context.icon.end())};
  config.local_request_path = manifest::local_request_path;
  config.content_rules = manifest::local_pages_frame_rules();
  config.find_asset = [&context](std::string_view path) -> std::optional<webview::LocalAsset> {
    auto asset = context.assets.find(path);
    if (!asset) return std::nullopt;
    return webview::LocalAsset{asset->mime, std::move(asset->bytes), asset->csp};
  };
  config.check_access = [&context](std::string_view label, std::string_view url, std::string_view command) {
    return manifest::check_command_access(context.access, label, url, command);
  };
  // The engine origin counts only while the engine on its port is ours, asked anew at each use.
  const manifest::EngineOwned owned = [engine] { return engine_owned(engine); };
  config.bridge_allowed = [owned](std::string_view url) { return manifest::bridge_allowed_for_page(url, owned); };
  config.navigation = [owned](std::string_view url) {
    switch (manifest::navigation_decision(url, owned)) {
      case manifest::Navigation::Allow:
        return webview::Navigation::Allow;
      case manifest::Navigation::OpenInBrowser:
        return webview::Navigation::OpenInBrowser;
      case manifest::Navigation::HandOver:
        return webview::Navigation::HandOver;
      case manifest::Navigation::Refuse:
        break;
    }
    return webview::Navigation::Refuse;
  };
  config.guarded = manifest::is_engine_url;
  // Only the engine's origin is guarded, and it is 127.0.0.1 at the engine's port. Only the window's own
  // connections tell whether its page is arriving: a browser tab or a tool on the engine's port says nothing of it.
  config.server_quiet_for = [network = std::make_shared<WindowNetworkProcess>()](std::string_view) {
    return platform::loopback_connections_quiet_for(kEnginePort, network->pids());
  };
  config.hand_over = [](std::string_view leaving_url) {
    return manifest::hand_over_return_url(leaving_url, platform::SystemClock().unix_ms());
  };
  config.open_external = [](const std::string& url) {
    if (auto opened = platform::open_in_browser(url); !opened) log_fmt("open in browser failed: {}", opened.error());
  };
  return config;
}

// How long the exit waits for WebKit's processes to go, and for the task workers to return. An idle worker
// leaves at once; one inside a transfer leaves only at the transfer's next progress check, up to a second on,
// so a longer wait would buy nothing.
constexpr auto kWebProcessExitLimit = std::chrono::milliseconds(120);
constexpr auto kTaskExitLimit = std::chrono::milliseconds(20);

// WebKit's auxiliary processes (web content, network) are this process's children. Only they are signalled:
// another child, a browser that xdg-open left running, belongs to the user.
std::vector<uint32_t> end_web_processes() {
  std::vector<uint32_t> web;
  for (uint32_t pid : platform::own_children())
    if (platform::executable_name(pid).starts_with("WebKit")) web.push_back(pid);
  for (uint32_t pid : web) ::kill(static_cast<pid_t>(pid), SIGTERM);
  return web;
}

// Polls only the given pids (a zombie counts as gone); what is left at the deadline is killed.
void await_processes_gone(const std::vector<uint32_t>& pids, std::chrono::steady_clock::time_point deadline) {
  for (uint32_t pid : pids) {
    while (platform::pid_is_alive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (platform::pid_is_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace

void on_page_load(webview::Webview& view, const webview::PageLoadEvent& event) {
  if (event.kind == webview::PageLoadKind::Finished && is_engine_ui_url(event.url)) inject_duplicate_banner(view);
  zoom_on_page_load(view, event);
}

static_assert(!DORMIQ_CONTRIBUTE_ENABLED, "the product is built with contributing switched off");

int run_windowed_app(StartupResult& started, const WindowedObservers& observers) {
  auto state = new_app_state();
  auto slots = std::make_shared<RuntimeSlots>();
  slots->agent_stats = dormiq::init_agent_stats();
  log_line("Dormiq contribute is disabled in this version — policy/heartbeat loop not started");

  auto services = std::make_shared<CommandServices>();
  services->engine = started.outcome == StackOutcome::Started  ? EngineSource::Started
                     : started.outcome == StackOutcome::Reused ? EngineSource::Reused
                                                               : EngineSource::None;
  services->stores = std::make_shared<StoreFolder>(app_store_dir());
  services->start_at_login = []() -> Result<std::shared_ptr<StartAtLogin>> {
    auto login = XdgAutostart::for_this_program();
    if (!login) return std::unexpected(login.error());
    return std::make_shared<XdgAutostart>(std::move(*login));
  };
  auto exe_dir = platform::executable_dir();
  auto backend = webview::load_window_backend(exe_dir.value_or("."));
  if (!backend) fail("failed to build Tavrin cabrane: " + backend.error());
  services->save_dialog = (*backend)->make_save_dialog();
  auto gate_sources = std::make_shared<GateSources>(keystore_gate());
  services->keystore = gate_sources;
  services->cached_keys = gate_sources;
  services->clock = std::make_shared<platform::SystemClock>();
  auto session = auth::system_session_services();
  services->session = session;
  auto onboarding = std::make_shared<OnboardingServices>();
  onboarding->probe = std::make_shared<HostProbe>(platform::system_tool_runner(), platform::make_host_facts(),
                                                  platform::find_program_in_path);
  onboarding->model_server_url = model_server_url_if_set();
  auto network = product_network_deps(services->stores, services->start_at_login, session, services->clock,
                                      onboarding->probe, onboarding->model_server_url);
  services->network = network;

  onboarding->list_installed = [](const std::string& url) { return dormiq::list_installed_models(url); };
  onboarding->stores = services->stores;
  // A download outlives any command and may last an hour: exit does not wait for it.
  // A failed thread start throws to the start command, which records it as the run's failure.
  onboarding->spawn_download = [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
  auto download_events = std::make_shared<WindowDownloadEvents>();
  onboarding->download_events = download_events;
  auto specs = shell_commands(services);
  for (auto& spec : onboarding_commands(onboarding)) specs.push_back(std::move(spec));

  // Two lanes: a model server that accepts and never answers holds up only its own commands. Each of its
  // commands runs one call at a time, so two workers serve them however fast the page polls.
  auto general_tasks = std::make_shared<TaskPool>("qz-tasks", 4);
  auto model_server_tasks = std::make_shared<TaskPool>("qz-model-tasks", 2);
  // Background threads (the keystore reader) may finish after the window has closed: from then on their
  // tasks are dropped, as the closed pool refuses them.
  auto spawn_task = [general_tasks](std::function<void()> work) { (void)general_tasks->post(std::move(work)); };
  const TaskLanes lanes{spawn_task, [model_server_tasks](std::function<void()> work) {
                          (void)model_server_tasks->post(std::move(work));
                        }};
  auto table = assemble_command_table(std::move(specs), lanes);
  if (!table) fail("failed to build Tavrin cabrane: " + table.error());

  const manifest::AppContext context = build_context_on_large_stack();
  webview::ShellConfig config = shell_config(context, services->engine);
  // Before the window: the page's first readiness question finds a reused engine proven already.
  start_engine_watch(services->engine);
  config.is_command = [&table](const std::string& name) { return table->contains(name); };
  config.invoke = [&table, &observers, state, slots](const std::string& name, nlohmann::json args, webview::App& app,
                                                     webview::Webview&, ReplyFn reply) {
    if (observers.command_called) observers.command_called(name, args);
    return table->invoke(name, std::move(args), CommandContext{&app, state, slots}, std::move(reply));
  };
  config.on_page_load = [&observers](webview::Webview& view, const webview::PageLoadEvent& event) {
    on_page_load(view, event);
    if (observers.page_loaded) observers.page_loaded(view, event);
  };
  config.setup = [state, slots, network, services, session, onboarding, spawn_task,
                  download_events](webview::App& app) {
    download_events->attach(app);
    start_install_checks(app);
    apply_startup_zoom(app);
    load_settings_at_startup(*services->stores, *state);
    auto hooks = system_keystore_hooks(state, spawn_task);
    hooks.contribute = [network, state, slots] { return contribute_worker(*network, *state, *slots); };
    start_keystore_read(state, std::move(hooks));
    spawn_task([network, state, slots] { mesh_worker_start(*network, *state, *slots, log_line); });
    // After the load, which would otherwise overwrite the warm models it records.
    std::thread([url = model_server_url(), state, slots, onboarding] {
      converge_models(url, *state,
                      ConvergenceSources{
                          .probe_host_capacity = [onboarding] { return onboarding->probe->probe_host_capacity(); },
                          .recommend = {},
                          .page_downloader = slots->downloader});
    }).detach();
    // Lives as long as the process: exit does not wait for a refresh in flight.
    static auth::SessionRefreshLoop* refresh_loop = auth::SessionRefreshLoop::start(session->refresh).release();
    (void)refresh_loop;
  };
  config.on_exit = [&started, state, slots, general_tasks, model_server_tasks, download_events](int status) {
    const auto exit_began = std::chrono::steady_clock::now();
    download_events->detach();
    // Calls waiting for a worker are dropped and running transfers end: nothing a page asked for outlives it.
    http::begin_exit();
    general_tasks->close();
    model_server_tasks->close();
    // The web processes notice the window's end only once this process is gone, and then take their time.
    const std::vector<uint32_t> web_processes = end_web_processes();
    stop_stack_at_exit(*started.stack, started.instance_lock_path, [&] { dormiq::stop_agent(slots->agent, *state); });
    await_processes_gone(web_processes, exit_began + kWebProcessExitLimit);
    // A worker still inside a call (a stuck transfer ends only at its next progress check, up to a second on)
    // is not waited for. Everything the next start relies on is done: the stack is stopped and the locks are
    // gone, every setting was written when it was saved, and logging is unbuffered. The window's teardown and
    // the static destructors would only add time, and run under the threads that are left.
    const auto deadline = std::chrono::steady_clock::now() + kTaskExitLimit;
    (void)general_tasks->finish(deadline);
    (void)model_server_tasks->finish(deadline);
    std::fflush(nullptr);
    std::_Exit(status);
  };

  config.exit_signals = platform::exit_signals_taken();
  // Empty when the early-stop thread has said it already: that thread is stopping the stack and ends the process.
  config.exit_requested = [] {
    if (!platform::exit_signal_arrived() || !claim_exit_during_startup_line()) return std::string();
    return std::string(platform::exit_signal_name());
  };
  auto ran = (*backend)->run(std::move(config));
  download_events->detach();
  if (!ran) fail("failed to build Tavrin cabrane: " + ran.error());
  return *ran;
}

}  // namespace tavrin
