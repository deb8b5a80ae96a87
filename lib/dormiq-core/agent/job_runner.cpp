/*
 * Runs one sealed job end to end: node check, admission, decryption, option checks, allowlist,
 * generation with a heartbeat thread, pricing, a signed receipt and the output sealed to the
 * caller. `generate` picks the executor or the model server. The shared stats supply the parent
 * hash and take the new receipt's hash and credit only after sealing succeeds.
 */
#include "dormiq-core/agent/job_runner.h"

#include <sodium.h>

#include <algorithm>
#include <thread>
#include <variant>

#include "common/base64.h"
#include "common/sha256.h"
#include "dormiq-core/agent/admission.h"
#include "dormiq-core/agent/job_identity.h"
#include "dormiq-core/agent/progress_loop.h"
#include "dormiq-core/keys/sealed_box.h"
#include "dormiq-core/receipts/price_book.h"
#include "dormiq-core/receipts/receipt_signing.h"

namespace dormiq {
namespace {

using nlohmann::json;

// The option limit is left empty; only OptionLimit errors fill it.
std::unexpected<JobError> fail(JobError::Kind kind, std::string detail = {}) {
  return std::unexpected(JobError{kind, std::move(detail), {}});
}

// The generation's reply, from the executor or the model server.
std::expected<json, JobError> generate(const AgentContext& context, JobExecutor* executor, const std::string& model,
                                       const std::string& prompt, const GenerationOptions& applied,
                                       const JobRunnerSeams& seams) {
  // With no executor the model server is asked under the retry schedule, and its error text
  // becomes the detail.
  if (!executor) {
    auto reply = generate_on_model_server(context.model_server_base, model, prompt, applied, seams.generation_retry);
    if (!reply) return fail(JobError::Kind::OllamaUnavailable, std::move(reply).error());
    return std::move(*reply);
  }
  // A negative num_predict is passed as 0, e.g. -1 gives 0.
  auto outcome = executor->run(model, prompt, static_cast<uint32_t>(std::max(applied.num_predict, 0)));
  if (!outcome) return fail(JobError::Kind::SandboxBlocked, executor_error_text(outcome.error()));
  if (auto* completed = std::get_if<Completed>(&*outcome)) {
    json reply = json::object();
    // At least 1, so an empty output still reports one token.
    reply["eval_count"] = std::max<size_t>(1, count_words(completed->output));
    reply["response"] = completed->output;
    return reply;
  }
  if (auto* cap = std::get_if<CapExceeded>(&*outcome)) {
    return fail(JobError::Kind::SandboxBlocked, "cap exceeded: " + cap->detail);
  }
  // The only alternative left is EgressDenied.
  return fail(JobError::Kind::SandboxBlocked, "egress denied");
}

}  // namespace

std::string job_error_text(const JobError& error) {
  if (error.kind == JobError::Kind::OptionLimit) return error.limit.code + ": " + error.limit.message;
  return error.detail;
}

std::expected<SignedReceipt, JobError> run_job(const AgentContext& context, AgentStats& stats,
                                               const RunRequest& request, JobExecutor* executor,
                                               const ModelAllowlist* allowlist, const JobRunnerSeams& seams) {
  // A node whose health flag is off refuses before anything is decrypted.
  if (!context.health_flag->get()) return fail(JobError::Kind::NodeKilled);

  const json request_json = run_request_to_json(request);
  if (auto denial = admit_job(context.trust_domain, request_json))
    return fail(JobError::Kind::TrustDenied, std::string(admission_denial_code(*denial)));

  auto plaintext = open_job_input(request.ciphertext_b64, request.recipient_pub_b64, context.box_private.bytes());
  // Failures to open the input, read the caller key, parse the JSON or seal the output are all
  // reported as DecryptionFailed.
  if (!plaintext) return fail(JobError::Kind::DecryptionFailed);
  // The output will be sealed to this key: one that cannot take it fails now, before any work is done.
  const auto caller_key = tavrin::decode_base64(request.caller_box_pub_b64);
  if (!caller_key || caller_key->size() != crypto_box_PUBLICKEYBYTES) return fail(JobError::Kind::DecryptionFailed);

  const std::string started = now_rfc3339_millis();
  const std::string_view plain_text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  // Parsing without exceptions: bad JSON is discarded, while a non-object value passes with an
  // empty prompt.
  const json input = json::parse(plain_text, nullptr, /*allow_exceptions=*/false);
  if (input.is_discarded()) return fail(JobError::Kind::DecryptionFailed);

  std::optional<std::string_view> input_model;
  if (input.is_object()) {
    auto it = input.find("model");
    if (it != input.end() && it->is_string()) input_model = it->get_ref<const std::string&>();
  }
  // Falls back to the default model when neither the input nor the request names one.
  const std::string model(resolve_job_model(input_model, request).value_or(kDefaultJobModel));
  std::string prompt;
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) prompt = it->get<std::string>();
  }

  GenerationOptions requested = parse_generation_options(input);
  // A pinned seed replaces the input's before the checks, so both option echoes show it.
  if (request.pinned_seed) requested.seed = *request.pinned_seed;
  auto checked = check_option_limits(requested, kJobOptionLimits);
  // The limit error goes into `limit`; `detail` stays empty.
  if (!checked) return std::unexpected(JobError{JobError::Kind::OptionLimit, {}, std::move(checked).error()});
  const GenerationOptions applied = std::move(*checked);

  // A null allowlist admits any model.
  if (allowlist) {
    if (auto allowed = is_model_allowlisted(*allowlist, model); !allowed)
      return fail(JobError::Kind::ModelNotAllowlisted, std::move(allowed).error());
  }

  auto done = std::make_shared<JobDoneSignal>();
  // The heartbeat thread runs for the whole generation and stops once `done` is signalled.
  std::thread heartbeats(
      progress_loop,
      ProgressLoopInput{request.job_id, context.scheduler_url, done, context.shutdown_signal, context.health_flag,
                        std::make_shared<ProgressCounter>(), context.heartbeat_interval_seconds});
  auto reply = [&] {
    try {
      return generate(context, executor, model, prompt, applied, seams);
    } catch (...) {
      // The unwinding would destroy a joinable thread, which ends the process; the caller gets the exception.
      done->notify_one();
      heartbeats.detach();
      throw;
    }
  }();
  done->notify_one();
  if (!reply) {
    // The loop ends at its next wait; the failure is not held back for it.
    heartbeats.detach();
    return std::unexpected(std::move(reply).error());
  }
  // Only a successful generation waits for the heartbeat loop to finish.
  heartbeats.join();

  std::string output;
  if (reply->is_object()) {
    auto it = reply->find("response");
    if (it != reply->end() && it->is_string()) output = it->get<std::string>();
  }
  const int32_t input_tokens = input_tokens_for_prompt(prompt);
  const int32_t output_tokens = output_tokens_from_reply(*reply);
  std::string model_class = model_class_for(model);
  const int32_t cost_cents = price_job_cents(model_class, input_tokens, output_tokens);
  std::string finished = now_rfc3339_millis();
  // Read before this receipt's hash is stored, so it names the previous receipt.
  std::string parent = parent_receipt_hash_for(stats, request.parent_output_hash);
  // Probed after generation, also when an executor ran the job.
  const auto facts = probe_model_facts(context.model_server_base, model);

  JobReceipt receipt;
  receipt.job_id = request.job_id;
  receipt.attempt_id = request.attempt_id;
  receipt.input_hash = tavrin::sha256_hex(plain_text);
  receipt.output_hash = tavrin::sha256_hex(output);
  // A request's pseudonym replaces the node id.
  receipt.node_id = request.node_pseudonym.value_or(context.node_id);
  receipt.model_id = model;
  receipt.model_class = std::move(model_class);
  receipt.started = started;
  receipt.finished = std::move(finished);
  receipt.cost = cost_from_cents(cost_cents);
  receipt.cost_cents = cost_cents;
  receipt.input_tokens = input_tokens;
  receipt.output_tokens = output_tokens;
  receipt.price_book_version = std::string(kPriceBookVersion);
  receipt.requested_options = applied_options_json(requested);
  receipt.applied_options = applied_options_json(applied);
  receipt.parent_receipt_hash = std::move(parent);
  receipt.receipt_schema_version = std::string(kReceiptSchemaVersion);
  receipt.model_identity = build_model_identity(model, context.trust_domain.kind, applied, input, facts);

  // Signing comes first because the content hash is what becomes the next parent.
  SignedReceipt signed_receipt = sign_receipt(*context.signing_key, std::move(receipt));
  auto sealed = seal_job_output(output, request.caller_box_pub_b64);
  // A failure here drops the signed receipt and leaves the stats unchanged.
  if (!sealed) return fail(JobError::Kind::DecryptionFailed);

  {
    std::lock_guard lock(stats.last_receipt_mutex);
    // A receipt without a content hash stores an empty hash, which the next job without its own
    // parent then receives.
    stats.last_receipt_hash = signed_receipt.content_hash.value_or("");
  }
  record_job_done(stats, cost_cents, output_tokens);
  signed_receipt.sealed_output_b64 = std::move(*sealed);
  return signed_receipt;
}

}  // namespace dormiq
