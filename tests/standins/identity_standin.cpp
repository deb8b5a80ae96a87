// Plays the identity provider (HTTPS, certificate of the test's own CA) or the identity service (HTTP) for the
// sign-in tests. It listens on a port of the system's choice on 127.0.0.1 and writes that port to
// "<role>.port" in the record folder once it listens; every request it gets is appended to "<role>.requests"
// as one JSON line (method, target, content type, body).
//
//   identity_standin provider RECORD_DIR CERT KEY
//   identity_standin service RECORD_DIR
//
// IDENTITY_STANDIN_MODE picks a behaviour:
//   provider: normal | error_redirect | wrong_state | token_403 | no_id_token | expires_string
//   service:  normal | federated_401 | oversize_session
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::mutex record_mutex;

void record(const fs::path& dir, const std::string& role, const httplib::Request& req) {
  Json line = {{"method", req.method},
               {"target", req.target},
               {"content_type", req.get_header_value("Content-Type")},
               {"body", req.body}};
  std::lock_guard lock(record_mutex);
  std::ofstream(dir / (role + ".requests"), std::ios::app) << line.dump() << "\n";
}

void write_port(const fs::path& dir, const std::string& role, int port) {
  const fs::path tmp = dir / (role + ".port.tmp");
  std::ofstream(tmp) << port;
  fs::rename(tmp, dir / (role + ".port"));
}

void serve_provider(httplib::Server& server, const fs::path& dir, const std::string& mode) {
  server.Get("/authorize", [dir, mode](const httplib::Request& req, httplib::Response& res) {
    record(dir, "provider", req);
    const std::string redirect = req.get_param_value("redirect_uri");
    std::string state = req.get_param_value("state");
    if (mode == "wrong_state") state = "not-the-state";
    std::string query = mode == "error_redirect" ? "error=access_denied" : "code=CODE";
    query += "&state=" + httplib::detail::encode_query_param(state);
    res.set_redirect(redirect + "?" + query, 302);
  });
  server.Post("/oauth/token", [dir, mode](const httplib::Request& req, httplib::Response& res) {
    record(dir, "provider", req);
    if (mode == "token_403") {
      res.status = 403;
      res.set_content(R"({"error":"access_denied"})", "application/json");
    } else if (mode == "no_id_token") {
      res.set_content(R"({"access_token":"AT","expires_in":3600})", "application/json");
    } else if (mode == "expires_string") {
      res.set_content(R"({"id_token":"IDTOKEN-1","expires_in":"3600"})", "application/json");
    } else {
      res.set_content(
          R"({"access_token":"AT","id_token":"IDTOKEN-1","refresh_token":"RT","expires_in":3600,"token_type":"Bearer"})",
          "application/json");
    }
  });
}

void serve_identity(httplib::Server& server, const fs::path& dir, const std::string& mode) {
  server.Post("/v1/auth/federated", [dir, mode](const httplib::Request& req, httplib::Response& res) {
    record(dir, "service", req);
    if (mode == "federated_401") {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    // A JWT-shaped token whose payload carries "exp" far in the future.
    std::string access = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln";
    if (mode == "oversize_session") access += std::string(3000, 'x');
    const Json session = {{"org_id", "org-1"},
                          {"access_token", access},
                          {"user_id", "user-1"},
                          {"refresh_token", "refresh-1"},
                          {"plan", "free"}};
    res.set_content(session.dump(), "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: identity_standin provider|service RECORD_DIR [CERT KEY]\n";
    return 2;
  }
  const std::string role = argv[1];
  const fs::path dir = argv[2];
  const char* mode_env = std::getenv("IDENTITY_STANDIN_MODE");
  const std::string mode = mode_env ? mode_env : "normal";

  std::unique_ptr<httplib::Server> server;
  if (role == "provider") {
    if (argc < 5) return 2;
    server = std::make_unique<httplib::SSLServer>(argv[3], argv[4]);
    serve_provider(*server, dir, mode);
  } else {
    server = std::make_unique<httplib::Server>();
    serve_identity(*server, dir, mode);
  }
  if (!server->is_valid()) {
    std::cerr << "identity_standin: server setup failed\n";
    return 1;
  }
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  write_port(dir, role, port);
  server->listen_after_bind();
  return 0;
}
