/*
 * Turns the keystore gate's status variant into two outputs: the keystore object of the status
 * reply and a user-facing explanation sentence. Both functions visit the variant with one handler
 * per alternative. A handler that is missing for an alternative makes std::visit fail to compile,
 * which keeps the two functions in step with the variant.
 */
#include "state/keystore_status.h"

#include <fmt/format.h>

namespace tavrin {
namespace {

// Merges the lambdas' call operators into one overload set, so std::visit can pick the handler by
// the alternative's type.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

nlohmann::ordered_json keystore_status_json(const KeystoreStatus& status) {
  using Json = nlohmann::ordered_json;
  return std::visit(Overloaded{
                        [](const KeystoreStatus::NotStarted&) {
                          // This is the only state that carries no elapsed_ms.
                          return Json{{"state", "not_started"}};
                        },
                        [](const KeystoreStatus::Pending& s) {
                          return Json{{"state", "pending"}, {"elapsed_ms", s.elapsed_ms}};
                        },
                        [](const KeystoreStatus::Blocked& s) {
                          // Only the blocked state carries the four explanation texts along with
                          // its reason.
                          return Json{{"state", "blocked"}, {"elapsed_ms", s.elapsed_ms},
                                      {"reason", s.reason}, {"likely_cause", s.likely_cause},
                                      {"impact", s.impact}, {"remedy", s.remedy}};
                        },
                        [](const KeystoreStatus::Ready& s) {
                          return Json{{"state", "ready"}, {"elapsed_ms", s.elapsed_ms}};
                        },
                        [](const KeystoreStatus::Failed& s) {
                          return Json{{"state", "failed"}, {"elapsed_ms", s.elapsed_ms}, {"reason", s.reason}};
                        },
                    },
                    status.kind);
}

// The not-started and ready states give an empty explanation, since there is nothing for the user
// to act on.
std::string keystore_explain_text_for(const KeystoreStatus& status) {
  return std::visit(
      Overloaded{
          [](const KeystoreStatus::NotStarted&) { return std::string(); },
          [](const KeystoreStatus::Pending&) { return std::string("Reading this Mac's identity from the keychain."); },
          [](const KeystoreStatus::Blocked& s) {
            // The wait is shown in seconds, found by dividing the elapsed milliseconds by 1000.
            return fmt::format(
                "Waiting {}s for macOS to release this Mac's identity from the keychain — answer the keychain "
                "prompt (or unlock your login keychain) and contribution resumes on its own. Nothing else is broken.",
                s.elapsed_ms / 1000);
          },
          [](const KeystoreStatus::Ready&) { return std::string(); },
          [](const KeystoreStatus::Failed& s) {
            // The gate's reason is inserted in parentheses, as the text it reported.
            return fmt::format(
                "This Mac's identity could not be read from the keychain ({}). Contribution stays off until that "
                "clears.",
                s.reason);
          },
      },
      status.kind);
}

}  // namespace tavrin
