// Plays the model server and the three engine roles in tests and in the run command, where the real
// programs are not available: it listens on the port its role gets from the shell, answers a few HTTP paths,
// records what it was started with, and takes a behaviour ("mode") from its environment.
//
//   role      how it is recognised                         port
//   ollama    program name holds "ollama"                  OLLAMA_HOST (host:port), or argv[1] when numeric
//   scheduler argv[1] == "scheduler"                       9000 on QZ_SCHEDULER_BIND_HOST
//   node      argv[1] == "node"                            9100
//   engine    argv[1] is a port number                     argv[1]
//
// STANDIN_RECORD_DIR: folder for "<role>.json" (argv, environment, pid, cwd, signals ignored at start),
// "<role>.pids" (one line per start) and "<role>.served" (one line per page served at "/").
// STANDIN_MODE_<ROLE> (else STANDIN_MODE): normal | never_listen | exit_now | ignore_term | listen_late:<ms> |
// spawn_grandchild | stall_first_page (the first answer to "/" is a 200 that announces 100,000 bytes, sends about
// 2 KB and then nothing; later answers are whole) |
// trickle_page:<ms> (every answer to "/" sends its page one byte at a time, <ms> apart) | redirect_page:<ms> (for
// <ms> from the first request for "/", it is answered with a 302 to STANDIN_REDIRECT_TO, by default
// "http://localhost:<port>/"; later ones are answered as usual) | no_content_page (every answer to "/" is a 204).
// STANDIN_PAGE: a file served as the engine's "/"; "/style.css" is a small style sheet, "/export" a CSV file sent as
// an attachment, "/notes.html" a small page and "/no-content" a 204. STANDIN_MODELS: the model names "/api/tags"
// lists at start, separated by commas.
// STANDIN_PULL_SCRIPT: a JSON file saying how "/api/pull" answers each model name (see PullPlan); a name it does
// not mention gets a short successful pull.
//
// With a record folder, every request is also appended to "<role>.requests" ("METHOD /path", one line each) when
// it arrives, before it is answered, and the name of every model asked of "/api/pull" to "<role>.pulls". A test
// holds the answers for one path with a file "<role>.hold<path, each / as _>" in that folder (e.g.
// "ollama.hold_api_tags", "engine.hold_" for "/"): while it exists, such requests wait. For "/api/pull" the hold
// falls after the script's pieces, so the progress they carry is seen first. A file "<role>.hold_first<path, each /
// as _>" holds only the first such request, as long as it exists; the later ones are answered at once. A file "<role>.refuse<path, each / as
// _>" makes such requests fail with 503 while it exists. STANDIN_CLOSE_AFTER_ANSWER=1 closes each connection after
// one answer instead of keeping it for the next request.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/reuse_address.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Role {
  std::string name;
  std::string host = "127.0.0.1";
  int port = 0;
};

bool is_number(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

Role detect_role(int argc, char** argv) {
  const std::string program = fs::path(argv[0]).filename().string();
  const std::string first = argc > 1 ? argv[1] : "";
  Role role;
  // Checked first: a grandchild of the model server is started under the same program name.
  if (first == "grandchild") {
    role.name = "grandchild";
  } else if (program.find("ollama") != std::string::npos) {
    role.name = "ollama";
    if (is_number(first)) {
      role.port = std::stoi(first);
    } else if (const char* host = std::getenv("OLLAMA_HOST")) {
      std::string h = host;
      auto colon = h.rfind(':');
      role.host = h.substr(0, colon);
      role.port = std::stoi(h.substr(colon + 1));
    }
  } else if (first == "scheduler") {
    role.name = "scheduler";
    role.port = 9000;
    if (const char* bind = std::getenv("QZ_SCHEDULER_BIND_HOST"); bind && *bind) role.host = bind;
  } else if (first == "node") {
    role.name = "node";
    role.port = 9100;
  } else if (is_number(first)) {
    role.name = "engine";
    role.port = std::stoi(first);
  } else {
    role.name = "unknown";
  }
  return role;
}

std::string env_or(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return v ? v : fallback;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void write_atomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".part" + std::to_string(getpid());
  std::ofstream(temp) << text;
  fs::rename(temp, path);
}

void record(const fs::path& dir, const Role& role, int argc, char** argv) {
  nlohmann::ordered_json doc;
  doc["role"] = role.name;
  doc["pid"] = getpid();
  doc["cwd"] = fs::current_path().string();
  doc["argv"] = std::vector<std::string>(argv + 1, argv + argc);
  nlohmann::ordered_json env = nlohmann::ordered_json::array();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    env.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  doc["env"] = env;
  // The signals it was started with ignored, before anything of its own (the HTTP server ignores SIGPIPE) changes them.
  std::vector<int> ignored;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
      ignored.push_back(signal);
  }
  doc["ignored_signals"] = ignored;
  fs::create_directories(dir);
  write_atomically(dir / (role.name + ".json"), doc.dump(2));
  std::ofstream(dir / (role.name + ".pids"), std::ios::app) << getpid() << "\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The models the server holds: those of STANDIN_MODELS, then every model whose pull ran to its end.
class Installed {
 public:
  explicit Installed(const std::string& names) {
    std::stringstream list(names);
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) names_.push_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// How one model's pull answers, from the script object under its name:
//   "status":         an answer other than 200, with {"error": …} as its body
//   "pieces":         body pieces written one by one as chunks, exactly as given (line feeds included)
//   "delay_ms":       pause before every piece after the first
//   "progress_lines": after the pieces, that many progress lines written as fast as the connection takes them
//   "closing":        pieces written after the progress lines
//   "drop":           close the connection instead of ending the body
//   "install":        false keeps the model out of "/api/tags" after a complete body (default true)
struct PullPlan {
  int status = 200;
  std::vector<std::string> pieces;
  int delay_ms = 0;
  long progress_lines = 0;
  std::vector<std::string> closing;
  bool drop = false;
  bool install = true;
};

PullPlan plan_for(const nlohmann::json& script, const std::string& name) {
  PullPlan plan;
  auto entry = script.is_object() ? script.find(name) : script.end();
  if (entry == script.end()) {
    plan.pieces = {R"({"status":"pulling manifest"})"
                   "\n",
                   R"({"status":"pulling abc123","digest":"sha256:abc123","total":200,"completed":200})"
                   "\n",
                   R"({"status":"success"})"
                   "\n"};
    return plan;
  }
  plan.status = entry->value("status", 200);
  plan.pieces = entry->value("pieces", std::vector<std::string>{});
  plan.delay_ms = entry->value("delay_ms", 0);
  plan.progress_lines = entry->value("progress_lines", 0L);
  plan.closing = entry->value("closing", std::vector<std::string>{});
  plan.drop = entry->value("drop", false);
  plan.install = entry->value("install", true);
  return plan;
}

// The file by which a test holds ("hold") or refuses ("refuse") the answers for one path (see the top of the file);
// empty without a record folder.
fs::path control_file(const std::string& record_dir, const std::string& role, const std::string& kind,
                      std::string path) {
  if (record_dir.empty()) return {};
  std::replace(path.begin(), path.end(), '/', '_');
  return fs::path(record_dir) / (role + "." + kind + path);
}

// Waits while the hold file exists; a forgotten one lets go after two minutes.
void wait_while_held(const fs::path& hold) {
  if (hold.empty()) return;
  for (int i = 0; i < 6000 && fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void serve_pull(const PullPlan& plan, const std::string& name, Installed& installed, const fs::path& hold,
                httplib::Response& res) {
  if (plan.status != 200) {
    res.status = plan.status;
    res.set_content(nlohmann::json{{"error", "pull model manifest: file does not exist"}}.dump(), "application/json");
    return;
  }
  res.set_chunked_content_provider("application/x-ndjson", [plan, name, hold, &installed](size_t, httplib::DataSink& sink) {
    for (size_t i = 0; i < plan.pieces.size(); ++i) {
      if (i > 0 && plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
      if (!sink.write(plan.pieces[i].data(), plan.pieces[i].size())) return false;
    }
    wait_while_held(hold);
    std::string batch;
    for (long line = 1; line <= plan.progress_lines; ++line) {
      batch += R"({"status":"pulling abc123","digest":"sha256:abc123","total":)" +
               std::to_string(plan.progress_lines) + R"(,"completed":)" + std::to_string(line) + "}\n";
      if (batch.size() >= 60000 || line == plan.progress_lines) {
        if (!sink.write(batch.data(), batch.size())) return false;
        batch.clear();
      }
    }
    for (const auto& piece : plan.closing)
      if (!sink.write(piece.data(), piece.size())) return false;
    if (plan.drop) return false;  // no closing chunk: the client sees the body broken off
    if (plan.install) installed.add(name);
    sink.done();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Role role = detect_role(argc, argv);
  const std::string mode = env_or("STANDIN_MODE_" + upper(role.name), env_or("STANDIN_MODE", "normal"));
  const std::string record_dir = env_or("STANDIN_RECORD_DIR", "");
  if (!record_dir.empty()) record(record_dir, role, argc, argv);

  if (role.name == "grandchild" || role.name == "unknown") {
    for (;;) pause();
  }
  if (mode == "exit_now") return 1;
  if (mode == "ignore_term") signal(SIGTERM, SIG_IGN);
  if (mode == "spawn_grandchild") {
    if (fork() == 0) {
      execl(argv[0], argv[0], "grandchild", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  if (mode == "never_listen") {
    for (;;) pause();
  }
  if (mode.starts_with("listen_late:"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.substr(12))));

  httplib::Server server;
  tavrin::testing::reuse_address(server);
  if (env_or("STANDIN_CLOSE_AFTER_ANSWER", "") == "1") server.set_keep_alive_max_count(1);
  if (!record_dir.empty()) {
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::ofstream(fs::path(record_dir) / (role.name + ".requests"), std::ios::app) << req.method << " " << req.path << "\n";
      }
      if (fs::exists(control_file(record_dir, role.name, "refuse", req.path))) {
        res.status = 503;
        res.set_content(R"({"error":"refused by the test"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path != "/api/pull") wait_while_held(control_file(record_dir, role.name, "hold", req.path));
      static std::mutex first_mutex;
      static std::set<std::string> asked;
      bool first = false;
      {
        std::lock_guard lock(first_mutex);
        first = asked.insert(req.path).second;
      }
      if (first) wait_while_held(control_file(record_dir, role.name, "hold_first", req.path));
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  const std::string page_file = env_or("STANDIN_PAGE", "");
  std::atomic<bool> stall_next_page = mode == "stall_first_page";
  const int trickle_ms = mode.starts_with("trickle_page:") ? std::stoi(mode.substr(13)) : 0;
  const auto redirect_for = std::chrono::milliseconds(mode.starts_with("redirect_page:") ? std::stoi(mode.substr(14)) : 0);
  const std::string redirect_to = env_or("STANDIN_REDIRECT_TO", "http://localhost:" + std::to_string(role.port) + "/");
  std::optional<std::chrono::steady_clock::time_point> first_page_ask;
  std::mutex first_page_mutex;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == "no_content_page") {
      res.status = 204;
      return;
    }
    if (redirect_for.count() > 0) {
      std::lock_guard lock(first_page_mutex);
      const auto now = std::chrono::steady_clock::now();
      if (!first_page_ask) first_page_ask = now;
      if (now - *first_page_ask < redirect_for) {
        res.set_redirect(redirect_to, 302);
        return;
      }
    }
    if (stall_next_page.exchange(false)) {
      // Headers and the start of a page that never ends. The body holds no script, so nothing in it reports.
      res.set_content_provider(100000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string start = "<!doctype html><title>stalled</title><p>" + std::string(2000, 'x');
          return sink.write(start.data(), start.size());
        }
        for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
      return;
    }
    // The benchmarks wait for the page to have been served.
    if (!record_dir.empty()) std::ofstream(fs::path(record_dir) / (role.name + ".served"), std::ios::app) << "/\n";
    if (!page_file.empty() && trickle_ms > 0) {
      const std::string page = read_file(page_file);
      res.set_content_provider(page.size(), "text/html", [page, trickle_ms](size_t offset, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
        return sink.write(page.data() + offset, 1);
      });
    } else if (!page_file.empty()) {
      res.set_content(read_file(page_file), "text/html");
    } else {
      res.set_content("<!doctype html><title>" + role.name + "</title><p>" + role.name + " stand-in</p>", "text/html");
    }
  });
  server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("h1 { border-bottom: 4px solid #1d2a3a; }\n", "text/css");
  });
  // What a page's own actions may be answered with: a file to save, and nothing at all.
  server.Get("/export", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"board.csv\"");
    res.set_content("name,state\nfirst,done\n", "text/csv");
  });
  server.Get("/no-content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/notes.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>notes</title><p>notes of the board</p>", "text/html");
  });
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"0.0.0-standin"})", "application/json");
  });
  // The model server's installed models, in the order they arrived.
  Installed installed(env_or("STANDIN_MODELS", ""));
  server.Get("/api/tags", [&installed](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& name : installed.names()) models.push_back({{"name", name}, {"model", name}, {"size", 1}});
    res.set_content(nlohmann::ordered_json{{"models", models}}.dump(), "application/json");
  });
  nlohmann::json pull_script;
  if (const std::string path = env_or("STANDIN_PULL_SCRIPT", ""); !path.empty())
    pull_script = nlohmann::json::parse(read_file(path), nullptr, false);
  server.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"missing model name"})", "application/json");
      return;
    }
    const std::string name = body["name"];
    if (!record_dir.empty()) std::ofstream(fs::path(record_dir) / (role.name + ".pulls"), std::ios::app) << name << "\n";
    serve_pull(plan_for(pull_script, name), name, installed, control_file(record_dir, role.name, "hold", req.path), res);
  });
  for (const char* path : {"/health", "/healthz"})
    server.Get(path, [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Records what a page reports (the webview tests use it), one JSON line per POST.
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    if (!record_dir.empty()) std::ofstream(fs::path(record_dir) / (role.name + ".reports"), std::ios::app) << req.body << "\n";
    res.set_content("ok", "text/plain");
  });
  if (!server.listen(role.host, role.port)) return 2;
  return 0;
}
