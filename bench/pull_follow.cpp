// Follows one model pull the way the first-run page's downloader does (a status update per progress line, a
// poller copying the status every 700 ms) and prints how many lines it saw. Run by pull_bench.sh.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "dormiq-core/model_manager/download/downloader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pull_follow <model server url> <model id>\n");
    return 2;
  }
  dormiq::ModelDownloader downloader;
  std::atomic<bool> done = false;
  std::thread poller([&] {
    while (!done) {
      (void)dormiq::download_status_json(downloader.status());
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  });
  auto pulled = dormiq::pull_model(downloader, argv[1], argv[2]);
  done = true;
  poller.join();
  if (!pulled) {
    std::fprintf(stderr, "%s\n", pulled.error().display().c_str());
    return 1;
  }
  const auto status = downloader.status();
  std::printf("%s\n", dormiq::download_status_json(status).c_str());
  return 0;
}
