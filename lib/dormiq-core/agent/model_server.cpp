/*
 * Talks to a local model server over HTTP. It builds and sends non-streamed generation requests
 * with a fixed retry schedule, gathers facts about a model from the version, show and tags
 * endpoints, and lists the installed model names. Every probe goes through `probe_json`, which
 * turns any failure into an empty result. The `member` and `text_member` helpers read fields
 * without throwing, whatever shape the reply has. Reply bodies are read only up to the size limits
 * in the header.
 */
#include "dormiq-core/agent/model_server.h"

#include <cmath>
#include <thread>

#include "common/http_client.h"
#include "dormiq-core/agent/http_target.h"

namespace dormiq {
namespace {

namespace http = tavrin::http;
using nlohmann::json;

// JSON has no NaN or infinity, so such a sampling value is sent as null rather than as a number.
json finite_or_null(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

// A 2xx answer's body as JSON; nothing for any other answer or a body that is not JSON.
std::optional<json> probe_json(const http::Request& request) {
  // A body longer than `kMaxProbeBody` arrives as a failed response, so it gives nothing here as
  // well.
  auto response = send_capped(http::default_client(), request, kMaxProbeBody);
  if (!response || !http::is_success(response->status)) return std::nullopt;
  json document = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// Returns null when the document is not an object or has no such key, so callers can chain lookups
// on untrusted replies.
const json* member(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

// Only string values count; a number or an object under the key gives nothing.
std::optional<std::string> text_member(const json& document, const char* key) {
  const json* value = member(document, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// `num_ctx` and `num_predict` are always sent; the other options only when set. For example, seed
// 7 with no temperature adds "seed":7 and no "temperature" key.
json generation_request_json(std::string_view model, std::string_view prompt, const GenerationOptions& options) {
  json opts = json::object();
  opts["num_ctx"] = options.num_ctx;
  opts["num_predict"] = options.num_predict;
  if (options.seed) opts["seed"] = *options.seed;
  if (options.temperature) opts["temperature"] = finite_or_null(*options.temperature);
  if (options.top_p) opts["top_p"] = finite_or_null(*options.top_p);
  if (options.top_k) opts["top_k"] = *options.top_k;
  json body = json::object();
  body["model"] = std::string(model);
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  body["keep_alive"] = options.keep_alive;
  body["options"] = std::move(opts);
  return body;
}

std::expected<json, std::string> generate_on_model_server(std::string_view base, std::string_view model,
                                                          std::string_view prompt, const GenerationOptions& options,
                                                          const RetrySchedule& schedule) {
  const std::string url = join_base_url(base, "/api/generate");
  std::string body;
  try {
    // `dump` throws when the model or prompt is not valid UTF-8, so such input fails here before
    // any request is sent.
    body = generation_request_json(model, prompt, options).dump();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::optional<std::string> last_failure;
  // With the default schedule the attempts come after pauses of 0, 2000 and 5000 ms; a zero pause
  // does not sleep at all.
  for (const auto pause : schedule.pauses) {
    if (pause > std::chrono::milliseconds(0)) {
      if (schedule.sleep) {
        schedule.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    auto response =
        send_capped(http::default_client(), http::post_json(url, body, kGenerationTimeout), kMaxGenerationBody);
    if (!response) {
      // Nothing answered: try again. An answer whose body could not be read ends here.
      if (response.error().status == 0) {
        last_failure = std::move(response.error().text);
        continue;
      }
      return std::unexpected(std::move(response.error().text));
    }
    const int status = response->status;
    if (http::is_success(status)) {
      json reply = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
      // A 2xx body that is not JSON is not retried, because the server did answer.
      if (reply.is_discarded()) return std::unexpected(std::string(http::kDecodeErrorText));
      return reply;
    }
    // Example: a 503 is retried, while a 404 returns "ollama status 404" at once.
    if (status >= 500) {
      last_failure = "ollama status " + std::to_string(status);
      continue;
    }
    return std::unexpected("ollama status " + std::to_string(status));
  }
  // After the last attempt, the text of the last retried failure is returned. For example, a 503
  // followed by two transport failures returns the client's text for the third.
  return std::unexpected(last_failure.value_or("ollama unavailable"));
}

// Each of the three endpoints is asked on its own, and a failure in one still lets the others fill
// their fields.
std::optional<ModelFacts> probe_model_facts(std::string_view base, std::string_view model) {
  ModelFacts facts;
  if (auto version = probe_json(http::get(join_base_url(base, "/api/version"), std::chrono::seconds(3))))
    facts.runtime_version = text_member(*version, "version");

  json show_body = json::object();
  show_body["name"] = std::string(model);
  std::string show_text;
  try {
    show_text = show_body.dump();
  } catch (const json::exception&) {
    show_text.clear();  // a name that is not UTF-8 cannot be asked about
  }
  if (!show_text.empty()) {
    if (auto show = probe_json(http::post_json(join_base_url(base, "/api/show"), show_text, std::chrono::seconds(5)))) {
      facts.weights_digest = text_member(*show, "digest");
      const json* models = member(*show, "models");
      // The list under "models" is used only when there is no top-level digest. There is no break
      // in the loop, so the last entry with that exact name and a digest wins.
      if (!facts.weights_digest && models && models->is_array()) {
        for (const auto& entry : *models) {
          if (text_member(entry, "name") == model) {
            if (auto digest = text_member(entry, "digest")) facts.weights_digest = std::move(digest);
          }
        }
      }
      // The quantization is read from "details" whether or not a digest was found.
      if (const json* details = member(*show, "details"))
        facts.quantization = text_member(*details, "quantization_level");
    }
  }

  // The tags listing is asked only when the show endpoint gave no digest.
  if (!facts.weights_digest) {
    if (auto tags = probe_json(http::get(join_base_url(base, "/api/tags"), std::chrono::seconds(3)))) {
      const json* models = member(*tags, "models");
      if (models && models->is_array()) {
        for (const auto& entry : *models) {
          const std::string name = text_member(entry, "name").value_or("");
          // A listed name matches the exact model or the model followed by a ':' tag. So
          // "llama3.2" matches "llama3.2:latest" but not "llama3.20"; the first match that has a
          // digest wins.
          const bool same =
              name == model || (name.size() > model.size() && name.starts_with(model) && name[model.size()] == ':');
          if (!same) continue;
          if (auto digest = text_member(entry, "digest")) {
            facts.weights_digest = std::move(digest);
            break;
          }
        }
      }
    }
  }

  // Any one known fact is enough to return a result; the other fields stay empty.
  if (!facts.weights_digest && !facts.runtime_version && !facts.quantization) return std::nullopt;
  return facts;
}

std::vector<std::string> list_local_models(std::string_view base) {
  std::vector<std::string> names;
  auto document = probe_json(http::get(join_base_url(base, "/api/tags"), std::chrono::seconds(5)));
  if (!document) return names;
  const json* models = member(*document, "models");
  if (!models || !models->is_array()) return names;
  for (const auto& entry : *models) {
    // Entries whose "name" is missing or not a string are left out, so the list can be shorter
    // than the server's array.
    if (auto name = text_member(entry, "name")) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace dormiq
