#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace tavrin::testing {

// How a forked child of the test ended.
enum class ChildEnd {
  Answered,  // the body ran and its whole answer came back
  Refused,   // the system would not give the child what it needed to run the body (a namespace): not a finding
  Failed,    // anything else: a signal, an abort, a sanitizer report, an exit other than 0, an answer not sent
};

// By name in a failed check.
void PrintTo(ChildEnd end, std::ostream* os);

struct ChildOutcome {
  ChildEnd end = ChildEnd::Failed;
  // Answered: the body's answer. Refused: what the system refused. Failed: how the child ended, such as
  // "child killed by signal 6 (Aborted)" or "child exited with status 1".
  std::string text;
};

// What a child's preparation came to before its body runs. Prepared in the child of a multi-threaded test, so
// it sticks to plain system calls: `call` is a string literal, `err` an errno value.
struct ChildSetup {
  enum class Kind { Ready, Refused, Failed };
  Kind kind = Kind::Ready;
  const char* call = "";
  int err = 0;
};

// How long a child may take before it is killed: well above what any body here needs, even sanitized, and well
// below CTest's time-out, which would leave the child running.
inline constexpr std::chrono::milliseconds kChildBound{60'000};

// Runs `prepare` and then `body` in a forked child and waits for it, up to `bound`. The answer comes back through a
// pipe; the child leaves with _exit, so nothing of the test's own (its handlers, its leak check) runs twice. A child
// still running at the bound is killed with its process group, when it leads one of its own, and reaped: Failed,
// "child did not finish within 60 s; killed".
[[nodiscard]] ChildOutcome in_forked_child(const std::function<ChildSetup()>& prepare,
                                           const std::function<std::string()>& body,
                                           std::chrono::milliseconds bound = kChildBound);
[[nodiscard]] ChildOutcome in_forked_child(const std::function<std::string()>& body,
                                           std::chrono::milliseconds bound = kChildBound);

// "child killed by signal 9 (Killed)", "child exited with status 1": a wait status as a failure names it.
[[nodiscard]] std::string describe_wait_status(int status);

// Inside such a child: gives up the rights that let root past file permissions (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH, CAP_FOWNER), so a folder of mode 000 stops it as it stops any other user. False when
// they could not be given up. Capabilities belong to the thread; the child has only the one.
[[nodiscard]] bool drop_file_rights();

}  // namespace tavrin::testing
