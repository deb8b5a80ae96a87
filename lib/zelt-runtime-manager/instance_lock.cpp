#include "zelt-runtime-manager/instance_lock.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "zelt-runtime-manager/path_rules.h"

namespace zelt::runtime {
namespace platform = tavrin::platform;

namespace {

// One optional leading '+'; a signed type also takes a leading '-' instead.
template <class T>
std::optional<T> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    if (piece.starts_with('-')) return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (piece.empty() || ec != std::errc{} || ptr != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

}  // namespace

InstanceLockContent parse_instance_lock(std::string_view text) {
  InstanceLockContent out;
  const auto pieces = split_white(text);
  if (!pieces.empty()) out.pid = parse_piece<uint32_t>(pieces[0]);
  if (pieces.size() > 1) out.created = parse_piece<int64_t>(pieces[1]);
  return out;
}

std::string instance_lock_text(uint32_t pid, std::optional<int64_t> created) {
  std::string text = std::to_string(pid);
  if (created) text += " " + std::to_string(*created);
  return text;
}

LockVerdict judge_instance_lock(const InstanceLockContent& content, bool holder_alive,
                                const std::optional<ProcessRecord>& holder, const std::optional<std::string>& own_exe) {
  if (!content.pid || !holder_alive) return LockVerdict::Stale;
  if (!holder || !own_exe) return LockVerdict::Held;
  const std::string holder_exe = normalize_path(holder->exe);
  if (holder_exe.empty() || holder_exe != normalize_path(*own_exe)) return LockVerdict::Stale;
  if (!content.created || !holder->created) return LockVerdict::Held;
  // The file's time is any 64-bit value: the distance is taken in unsigned arithmetic, where it cannot overflow.
  const auto file_time = static_cast<uint64_t>(*content.created);
  const auto holder_time = static_cast<uint64_t>(*holder->created);
  const uint64_t diff = *content.created > *holder->created ? file_time - holder_time : holder_time - file_time;
  return diff <= 2000 ? LockVerdict::Held : LockVerdict::Stale;
}

namespace {

// How long a launch waits for the folder lock that serialises the instance-lock step between copies.
constexpr auto kFolderLockPatience = std::chrono::seconds(5);
// How long a loser waits for a winner that holds the flock but has not yet written its pid.
constexpr auto kHolderPidPatience = std::chrono::milliseconds(500);

// The pid the holder wrote, waiting briefly for a winner that has just taken the flock.
uint32_t holder_pid(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHolderPidPatience;
  for (;;) {
    if (auto text = platform::read_fd_capped(fd))
      if (auto pid = parse_instance_lock(*text).pid; pid && *pid != 0) return *pid;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

InstanceLockResult acquire_instance_lock(const std::filesystem::path& path) {
  const uint32_t self = platform::current_pid();
  const auto own_record = process_by_pid(self);
  const std::optional<int64_t> own_created = own_record ? own_record->created : std::nullopt;

  // The flock alone decides. Copies serialise on the folder while they open, test and write the file, so a
  // winner's pid is in place before any loser reads it, and a file is only ever removed when it is no lock
  // file at all (a FIFO, a device, a link) — never while another copy may hold it.
  const platform::UniqueFd folder = platform::lock_folder(path.parent_path(), kFolderLockPatience);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = platform::open_lock_file(path);
    if (!opened) {
      if (opened.error() != platform::LockFileError::NotRegular) return {};
      platform::remove_file_quietly(path);
      continue;
    }
    platform::UniqueFd fd = std::move(*opened);
    if (!platform::try_lock_exclusive(fd.get())) return {true, holder_pid(fd.get()), {}};
    // Taken: the file must still be the one at the path (a copy without the folder lock may have replaced it).
    if (!platform::names_open_file(path, fd.get())) continue;
    (void)platform::rewrite_fd(fd.get(), instance_lock_text(self, own_created));
    return {false, 0, std::move(fd)};
  }
  return {};
}

void release_instance_lock(const std::filesystem::path& path) {
  const platform::UniqueFd folder = platform::lock_folder(path.parent_path(), kFolderLockPatience);
  auto text = platform::read_state_file(path, platform::FinalLink::Refuse);
  if (!text) return;
  if (parse_instance_lock(*text).pid == platform::current_pid()) platform::remove_file_quietly(path);
}

}  // namespace zelt::runtime
