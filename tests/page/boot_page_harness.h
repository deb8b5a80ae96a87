#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrin::testing {

// The shipped boot page (the embedded assets, with their Content-Security-Policy) in a real WebKit web view in
// this process. Before the page's own script runs, a harness script replaces the shell's bridge by a fake that
// answers from the case's script and replaces the timers and Date.now by a virtual clock, so minutes of polling
// pass in a few milliseconds.
//
// Answers, set per case as a JavaScript object literal keyed by command name. Each value is one of
//   {ok: value}             resolve with value
//   {err: "text"}           reject with the text, as the shell's bridge does
//   {hang: true}            never answer on its own (release it with `release`)
//   [a, b, c]               one answer per call, the last repeated
//   (args, n) => answer     computed from the call's arguments and its index among that command's calls
// A command without an answer rejects with "unscripted <name>".
class BootPage {
 public:
  BootPage();
  ~BootPage();
  BootPage(const BootPage&) = delete;
  BootPage& operator=(const BootPage&) = delete;

  // Loads the page afresh: new answers, new virtual clock at 0, empty call record. Returns once the page's script
  // has run and the promise work it started without waiting for time has settled.
  void load(const std::string& answers_js, const std::string& user_agent = kLinuxAgent);
  // The same at the page's address with `query` ("?…") and the virtual clock starting at `clock_ms`.
  void load_at(const std::string& query, long long clock_ms, const std::string& answers_js);
  // The page's own address now (history changes included).
  std::string address();

  // Moves the virtual clock on, firing due timers one at a time in time order, each followed by the promise work
  // it caused.
  void advance(int ms);

  // The value of a page expression, as JSON.
  nlohmann::json eval(const std::string& expression);
  // Runs statements in the page (then lets the promise work they caused settle).
  void run(const std::string& statements);

  // [[command, args], …] in call order.
  nlohmann::json calls();
  std::vector<std::string> call_names();
  // The visible text of the screen container, white space collapsed to single spaces.
  std::string screen_text();
  bool has(const std::string& id);
  bool disabled(const std::string& id);
  void click(const std::string& id);
  // Resolves (or, with `ok` false, rejects) the oldest outstanding hung call of `command`.
  void release(const std::string& command, const std::string& value_js, bool ok = true);
  // Where the page asked the window to go, in order (the navigation itself is not carried out).
  std::vector<std::string> navigations() const { return navigations_; }

  static constexpr const char* kLinuxAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  static constexpr const char* kMacAgent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
      "Safari/605.1.15";
  static constexpr const char* kWindowsAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
      "Safari/605.1.15";

 private:
  void load_page(const std::string& answers_js, const std::string& user_agent, const std::string& query,
                 long long clock_ms);
  nlohmann::json call_async(const std::string& body);
  void settle();

  struct Impl;
  Impl* impl_;
  std::vector<std::string> navigations_;
};

}  // namespace tavrin::testing
