#include "zelt-runtime-manager/instance_lock.h"

#include <charconv>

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

InstanceLockResult acquire_instance_lock(const std::filesystem::path& path) {
  const uint32_t self = platform::current_pid();
  const auto own_record = process_by_pid(self);
  const std::optional<int64_t> own_created = own_record ? own_record->created : std::nullopt;

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = platform::create_exclusive(path);
    if (created) {
      // The flock lets a second copy tell a live holder at once, whatever the file says.
      platform::try_lock_exclusive(created->get());
      (void)platform::write_all(created->get(), instance_lock_text(self, own_created));
      return {false, 0, std::move(*created)};
    }
    if (created.error() != platform::CreateError::Exists) return {};

    std::string text;
    if (auto read = platform::read_file(path)) text = std::move(*read);
    const InstanceLockContent content = parse_instance_lock(text);

    if (auto fd = platform::open_for_read(path); fd && !platform::try_lock_exclusive(fd.get()))
      return {true, content.pid.value_or(0), {}};

    const bool alive = content.pid && pid_is_alive(*content.pid);
    std::optional<ProcessRecord> holder;
    if (alive) holder = process_by_pid(*content.pid);
    std::optional<std::string> own_exe;
    if (auto exe = platform::executable_path()) own_exe = tavrin::utf8_lossy(exe->string());
    if (judge_instance_lock(content, alive, holder, own_exe) == LockVerdict::Held)
      return {true, *content.pid, {}};
    platform::remove_file_quietly(path);
  }
  return {};
}

void release_instance_lock(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return;
  if (parse_instance_lock(*text).pid == platform::current_pid()) platform::remove_file_quietly(path);
}

}  // namespace zelt::runtime
