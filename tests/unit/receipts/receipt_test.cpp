/*
 * Pins the signed receipt format from end to end. example_receipt builds a fixed receipt and
 * test_key a fixed Ed25519 secret key. The tests compare canonical_receipt_bytes,
 * receipt_content_hash and sign_receipt with known answers, and check that the version-1 form
 * drops two members, that every member changes the signature, and how numbers are spelled. The
 * last tests cover the reply body from build_run_response and the two forms of a model identity,
 * which differ only in how non-finite floats are written.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "dormiq-core/agent/generation_options.h"
#include "dormiq-core/receipts/canonical_json.h"
#include "dormiq-core/receipts/job_receipt.h"
#include "dormiq-core/receipts/model_identity.h"
#include "dormiq-core/receipts/receipt_signing.h"

namespace dormiq {
namespace {

using nlohmann::json;

// RFC 8032, test 1.
constexpr std::array<uint8_t, 32> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

// crypto_sign_seed_keypair derives the pair from the seed alone, so every call returns the same
// key. Only the 64-byte secret key is returned, because in libsodium that key already holds the
// public half.
std::array<uint8_t, 64> test_key() {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
  return sk;
}

// The example job: llama3.2:3b through the stub executor, a 0.7 temperature and a pinned seed of -1.
JobReceipt example_receipt() {
  // Options not set here keep their defaults, and those defaults appear in the options JSON.
  GenerationOptions options;
  options.stop = {"\n"};
  options.temperature = 0.7f;
  // This seed of -1 and the sampling seed of uint64 max have the same bits, but the bytes write
  // the first as signed and the second as unsigned.
  options.seed = -1;
  JobReceipt r;
  r.job_id = "job-7";
  r.attempt_id = 2;
  r.input_hash = tavrin::sha256_hex(R"({"model":"llama3.2:3b","prompt":"hello world"})");
  r.output_hash = tavrin::sha256_hex("stub-unsandboxed:llama3.2:3b:11");
  r.node_id = "node-1";
  r.model_id = "llama3.2:3b";
  r.model_class = "8b";
  r.started = "2026-06-01T08:05:09.042Z";
  r.finished = "2026-06-01T08:05:09.107Z";
  r.cost = 0.01;
  r.cost_cents = 1;
  r.input_tokens = 2;
  r.output_tokens = 1;
  r.price_book_version = "2026.06.1";
  // Requested and applied options start equal; each mutation test changes only one of them.
  r.requested_options = applied_options_json(options);
  r.applied_options = applied_options_json(options);
  // An empty parent hash is still written as a member, not left out.
  r.parent_receipt_hash = "";
  // Version 2 selects the full form, which also carries model_identity.
  r.receipt_schema_version = "2";
  ModelIdentity identity;
  identity.family = "llama3.2";
  identity.provider = "ollama";
  identity.version = "3b";
  identity.runtime = "ollama";
  identity.context_window = 4096;
  identity.sampling.temperature = 0.7f;
  identity.sampling.seed = std::numeric_limits<uint64_t>::max();
  identity.sampling.num_predict = 512;
  identity.identity_assurance = IdentityAssurance::claimed_only;
  r.model_identity = identity;
  return r;
}

// Expected bytes, hashes and signatures below were computed outside this code base (Python's json, hashlib and
// an independent Ed25519).
constexpr std::string_view kOptions =
    R"({"keep_alive":"30m","num_ctx":4096,"num_predict":512,"schema_size":0,"seed":-1,"stop":["\n"],)"
    R"("temperature":0.699999988079071})";

// The 19 members are sorted by their UTF-8 bytes, and the nested options and identity objects are
// sorted the same way. keep_alive, num_ctx, num_predict and schema_size come from the option
// defaults, and the float 0.7 appears in its widened double form.
std::string expected_full() {
  return std::string(R"({"applied_options":)") + std::string(kOptions) +
         R"(,"attempt_id":2,"cost":0.01,"cost_cents":1,"finished":"2026-06-01T08:05:09.107Z",)"
         R"("input_hash":"c453a88d4ecdccbb727e82bd57f81dd59b840289dd70e7c9100210866b44735f","input_tokens":2,)"
         R"("job_id":"job-7","model_class":"8b","model_id":"llama3.2:3b","model_identity":{"context_window":4096,)"
         R"("family":"llama3.2","identity_assurance":"claimed_only","provider":"ollama","runtime":"ollama",)"
         R"("sampling":{"num_predict":512,"seed":18446744073709551615,"temperature":0.699999988079071},)"
         R"("version":"3b"},"node_id":"node-1",)"
         R"("output_hash":"3a3c357b3bef2b5c612fe5076d455486eb0f5876e9558776d81c961247b7629c","output_tokens":1,)"
         R"("parent_receipt_hash":"","price_book_version":"2026.06.1","receipt_schema_version":"2",)"
         R"("requested_options":)" +
         std::string(kOptions) + R"(,"started":"2026-06-01T08:05:09.042Z"})";
}

TEST(ReceiptSigning, KnownAnswerOfTheExampleReceipt) {
  const JobReceipt receipt = example_receipt();
  EXPECT_EQ(canonical_receipt_bytes(receipt), expected_full());
  EXPECT_EQ(receipt_content_hash(receipt), "f725063ac09c5b3a5df56452e0c531c863f2d2743d6199f0cad093cb40d68dfb");

  const auto key = test_key();
  // Ed25519 signing is deterministic, so a fixed key and receipt give a fixed signature. The
  // signature and the key are written as unpadded base64url: 86 characters for 64 bytes and 43 for
  // 32.
  const SignedReceipt signed_receipt = sign_receipt(key, receipt);
  EXPECT_EQ(signed_receipt.signature,
            "bJt8YJzZ-BTcPx_f7ov3qx3mz4TjHou0BJJClc3zbNAEssLsisRF-pMjpMfI7GJH2J8mdxXJMs152rci_xLVDw");
  EXPECT_EQ(signed_receipt.signer_pub, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(signed_receipt.content_hash, "f725063ac09c5b3a5df56452e0c531c863f2d2743d6199f0cad093cb40d68dfb");
  // sign_receipt leaves sealed_output_b64 empty; the reply test sets it afterwards.
  EXPECT_FALSE(signed_receipt.sealed_output_b64.has_value());

  // It verifies with plain Ed25519 against the published key.
  const auto signature = tavrin::decode_base64url_unpadded(signed_receipt.signature);
  const auto public_key = tavrin::decode_base64url_unpadded(signed_receipt.signer_pub);
  ASSERT_TRUE(signature && public_key);
  const std::string message = canonical_receipt_bytes(receipt);
  // The signature covers the canonical bytes themselves, not the content hash, so a plain verifier
  // needs only those bytes and the public key.
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), reinterpret_cast<const uint8_t*>(message.data()),
                                        message.size(), public_key->data()),
            0);
}

TEST(ReceiptSigning, VersionOneFormLeavesOutVersionAndIdentity) {
  JobReceipt receipt = example_receipt();
  receipt.receipt_schema_version = "1";
  const std::string v1 = canonical_receipt_bytes(receipt);
  EXPECT_EQ(receipt_content_hash(receipt), "7f9f0db2519fee740de8ce70d2f88f471934509ed1396e86278f8da9c0a170aa");
  EXPECT_EQ(sign_receipt(test_key(), receipt).signature,
            "hUjbhstDIEhJTkccYI8Ls5CCX9k6sosdnJEKg4R7Ss6nAl82ybAQF2OrLqbENS1cQFVTqsj7Srblkmuh_4zHDQ");
  // The 17 members are the full form's 19 without receipt_schema_version and model_identity.
  EXPECT_EQ(json::parse(v1).size(), 17u);

  // Every version text that trims to nothing or to "1" gives the same bytes.
  for (const std::string version : {"", "   ", "\t1 ",
                                    "\xE3\x80\x80"
                                    "1",
                                    "1\xE3\x80\x80"}) {
    SCOPED_TRACE(version);
    receipt.receipt_schema_version = version;
    EXPECT_EQ(canonical_receipt_bytes(receipt), v1);
  }
  // The identity is outside the version-1 form: changing it changes nothing.
  receipt.model_identity->family = "other";
  EXPECT_EQ(canonical_receipt_bytes(receipt), v1);
}

TEST(ReceiptSigning, FullFormKeepsTheUntrimmedVersion) {
  JobReceipt receipt = example_receipt();
  // None of these trims to 1, so each keeps the full form and is written exactly as given,
  // trailing space included.
  for (const std::string version : {"01", "1.0", "2 "}) {
    SCOPED_TRACE(version);
    receipt.receipt_schema_version = version;
    const json members = json::parse(canonical_receipt_bytes(receipt));
    EXPECT_EQ(members.size(), 19u);
    EXPECT_EQ(members.at("receipt_schema_version"), version);
  }
  receipt.receipt_schema_version = "2";
  receipt.model_identity.reset();
  // An absent identity is left out, not written as null, so the full form has 18 members.
  EXPECT_EQ(json::parse(canonical_receipt_bytes(receipt)).size(), 18u);
}

TEST(ReceiptSigning, EveryMemberIsCovered) {
  const JobReceipt base = example_receipt();
  const std::string base_bytes = canonical_receipt_bytes(base);
  // There is one change per signed member, 19 in all, and each must alter the bytes, the signature
  // and the content hash while the signer key stays the same. Setting the version to 3 keeps the
  // full form, so only that member's text differs.
  const std::vector<std::pair<std::string, void (*)(JobReceipt&)>> changes = {
      {"job_id", [](JobReceipt& r) { r.job_id += "x"; }},
      {"attempt_id", [](JobReceipt& r) { r.attempt_id = -1; }},
      {"input_hash", [](JobReceipt& r) { r.input_hash[0] = '0'; }},
      {"output_hash", [](JobReceipt& r) { r.output_hash[0] = '0'; }},
      {"node_id", [](JobReceipt& r) { r.node_id = "n"; }},
      {"model_id", [](JobReceipt& r) { r.model_id = "m"; }},
      {"model_class", [](JobReceipt& r) { r.model_class = "7b"; }},
      {"started", [](JobReceipt& r) { r.started[5] = '7'; }},
      {"finished", [](JobReceipt& r) { r.finished[5] = '7'; }},
      {"cost", [](JobReceipt& r) { r.cost = 0.02; }},
      {"cost_cents", [](JobReceipt& r) { r.cost_cents = 2; }},
      {"input_tokens", [](JobReceipt& r) { r.input_tokens = 3; }},
      {"output_tokens", [](JobReceipt& r) { r.output_tokens = 3; }},
      {"price_book_version", [](JobReceipt& r) { r.price_book_version = "x"; }},
      {"requested_options", [](JobReceipt& r) { r.requested_options["num_ctx"] = 1; }},
      {"applied_options", [](JobReceipt& r) { r.applied_options["num_ctx"] = 1; }},
      {"parent_receipt_hash", [](JobReceipt& r) { r.parent_receipt_hash = "p"; }},
      {"receipt_schema_version", [](JobReceipt& r) { r.receipt_schema_version = "3"; }},
      {"model_identity", [](JobReceipt& r) { r.model_identity->version = "1b"; }},
  };
  const auto key = test_key();
  const SignedReceipt base_signed = sign_receipt(key, base);
  // Each case starts from a fresh copy of base, so only one member differs at a time.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    JobReceipt changed = base;
    change(changed);
    EXPECT_NE(canonical_receipt_bytes(changed), base_bytes);
    const SignedReceipt changed_signed = sign_receipt(key, changed);
    EXPECT_NE(changed_signed.signature, base_signed.signature);
    EXPECT_NE(changed_signed.content_hash, base_signed.content_hash);
    EXPECT_EQ(changed_signed.signer_pub, base_signed.signer_pub);
  }
  // Deterministic: the same receipt and key sign the same way.
  EXPECT_EQ(sign_receipt(key, base).signature, base_signed.signature);
}

TEST(ReceiptSigning, NumberKindsInTheSignedForm) {
  JobReceipt receipt = example_receipt();
  receipt.cost_cents = 100;
  receipt.cost = 1.0;
  receipt.attempt_id = -1;
  // A null options value is still written as a member.
  receipt.requested_options = nullptr;
  const std::string bytes = canonical_receipt_bytes(receipt);
  // cost is a double and prints as 1.0; cost_cents is an integer and prints as 100.
  EXPECT_NE(bytes.find(R"("cost":1.0,"cost_cents":100,)"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("attempt_id":-1,)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("requested_options":null,)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("parent_receipt_hash":"",)"), std::string::npos);

  // A non-finite sampling temperature is 0 in the signed bytes.
  receipt.model_identity->sampling.temperature = std::numeric_limits<float>::infinity();
  receipt.model_identity->sampling.top_p = std::numeric_limits<float>::quiet_NaN();
  const json identity = json::parse(canonical_receipt_bytes(receipt)).at("model_identity");
  EXPECT_EQ(write_canonical_value(identity.at("sampling")),
            R"({"num_predict":512,"seed":18446744073709551615,"temperature":0,"top_p":0})");
}

TEST(ReceiptJson, MembersOfTheReplyBody) {
  JobReceipt receipt = example_receipt();
  receipt.attempt_id = -1;
  receipt.cost_cents = 100;
  receipt.cost = 1.0;
  SignedReceipt full = sign_receipt(test_key(), receipt);
  // It is set after signing, so the signature does not cover it, yet the reply still carries it.
  full.sealed_output_b64 = "AAAA";

  const json reply = build_run_response(full);
  std::vector<std::string> keys;
  // nlohmann::json objects keep their keys in a sorted map, so iteration follows the byte order of
  // the keys.
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected_keys = {"applied_options",
                                                  "attempt_id",
                                                  "content_hash",
                                                  "cost",
                                                  "cost_cents",
                                                  "finished",
                                                  "input_hash",
                                                  "input_tokens",
                                                  "job_id",
                                                  "model_class",
                                                  "model_id",
                                                  "model_identity",
                                                  "node_id",
                                                  "output_hash",
                                                  "output_tokens",
                                                  "parent_receipt_hash",
                                                  "price_book_version",
                                                  "receipt_schema_version",
                                                  "requested_options",
                                                  "sealed_output_b64",
                                                  "signature",
                                                  "signer_pub",
                                                  "started"};
  // The 23 keys are the 19 receipt members plus content_hash, sealed_output_b64, signature and
  // signer_pub, all in one flat object.
  EXPECT_EQ(keys, expected_keys);

  const std::string body = write_canonical_value(reply);
  EXPECT_NE(body.find(R"("attempt_id":-1,)"), std::string::npos);
  EXPECT_NE(body.find(R"("cost":1.0,"cost_cents":100,)"), std::string::npos);
  EXPECT_NE(body.find(R"("parent_receipt_hash":"",)"), std::string::npos);
  // The JSON form of the identity: 0.7 as a widened float, the sampling seed unsigned, options seed signed.
  EXPECT_NE(body.find(R"("sampling":{"num_predict":512,"seed":18446744073709551615,"temperature":0.699999988079071})"),
            std::string::npos);
  EXPECT_NE(body.find(R"("seed":-1,"stop":["\n"],"temperature":0.699999988079071})"), std::string::npos);

  SignedReceipt bare = full;
  bare.content_hash.reset();
  bare.sealed_output_b64.reset();
  bare.receipt.model_identity.reset();
  const json bare_reply = build_run_response(bare);
  // The 20 members are the 18 of a receipt without identity, plus signature and signer_pub; absent
  // optional members are left out, not set to null.
  EXPECT_EQ(bare_reply.size(), 20u);
  EXPECT_FALSE(bare_reply.contains("content_hash"));
  EXPECT_FALSE(bare_reply.contains("sealed_output_b64"));
  EXPECT_FALSE(bare_reply.contains("model_identity"));
  EXPECT_EQ(receipt_to_json(bare.receipt).size(), 18u);

  // The version-1 receipt still carries both members in its reply.
  receipt.receipt_schema_version = "1";
  // Unlike the signed bytes, this JSON form drops no members for version 1.
  const json v1 = receipt_to_json(receipt);
  EXPECT_EQ(v1.at("receipt_schema_version"), "1");
  EXPECT_TRUE(v1.contains("model_identity"));
}

TEST(ModelIdentityForms, JsonAndCanonicalDifferOnlyForNonFiniteFloats) {
  ModelIdentity identity;
  identity.family = "";
  identity.provider = "ollama";
  identity.version = "";
  identity.runtime = "ollama";
  // Unset optional members are left out, and empty sampling is written as {}. identity_assurance,
  // not set here, comes out as claimed_only.
  EXPECT_EQ(write_canonical_value(model_identity_to_json(identity)),
            R"({"family":"","identity_assurance":"claimed_only","provider":"ollama","runtime":"ollama",)"
            R"("sampling":{},"version":""})");

  identity.weights_digest = "sha256:ab";
  identity.quantization = "Q4_K_M";
  identity.runtime_version = "0.5.1";
  identity.context_window = 4096;
  identity.system_prompt_hash = "h";
  identity.identity_assurance = IdentityAssurance::hash_verified;
  identity.sampling.temperature = 0.9f;
  identity.sampling.top_p = std::numeric_limits<float>::infinity();
  identity.sampling.top_k = 40;
  identity.sampling.seed = std::numeric_limits<uint64_t>::max();
  identity.sampling.num_predict = 0;
  // In this JSON form, an infinite top_p becomes null, and 0.9f widens to 0.8999999761581421.
  EXPECT_EQ(write_canonical_value(model_identity_to_json(identity)),
            R"({"context_window":4096,"family":"","identity_assurance":"hash_verified","provider":"ollama",)"
            R"("quantization":"Q4_K_M","runtime":"ollama","runtime_version":"0.5.1","sampling":{"num_predict":0,)"
            R"("seed":18446744073709551615,"temperature":0.8999999761581421,"top_k":40,"top_p":null},)"
            R"("system_prompt_hash":"h","version":"","weights_digest":"sha256:ab"})");
  // The canonical form differs only there: the same infinite top_p is written as 0.
  EXPECT_EQ(write_canonical_value(canonical_model_identity(identity).at("sampling")),
            R"({"num_predict":0,"seed":18446744073709551615,"temperature":0.8999999761581421,"top_k":40,"top_p":0})");

  identity.sampling.temperature = 1.0f;
  // A float with a whole value keeps its floating kind and prints as 1.0, not 1.
  EXPECT_EQ(write_canonical_value(sampling_params_to_json(identity.sampling).at("temperature")), "1.0");
  EXPECT_EQ(identity_assurance_to_json(IdentityAssurance::attested), "attested");
}

}  // namespace
}  // namespace dormiq
