#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The machine facts the hardware probe reads, written as lines of the host-facts text, one fact per line:
//   "RAM=<bytes>"         total physical memory
//   "DISK=<bytes>"        free space of the user's home folder
//   "GPU=<name>|<bytes>"  one display adapter and its own memory ("GPU=<name>" when the memory is not known)
// A fact that cannot be read is left out; nothing here fails.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // Cheap; read afresh by every probe, as free disk changes while models download.
  [[nodiscard]] virtual std::string memory_and_disk_lines() = 0;
  // May be slow (it reads the adapter name database), so callers keep the answer.
  [[nodiscard]] virtual std::string adapter_lines() = 0;
  // Logical processors the system reports; 0 when it reports none.
  [[nodiscard]] virtual unsigned logical_processors() = 0;
};

// Where the reader looks; tests point these at fixture trees.
struct HostFactsRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // The first of these that exists names the adapters.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
  // The folder whose file system's free space is reported; absent: the user's home folder.
  std::optional<std::filesystem::path> home;
};

[[nodiscard]] std::unique_ptr<HostFacts> make_host_facts(HostFactsRoots roots = {});

// The word this build reports as its operating system in hardware records.
[[nodiscard]] std::string_view host_os_word();

}  // namespace tavrin::platform
