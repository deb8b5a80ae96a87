/*
 * Gathers host facts as "KEY=value" lines from proc and sysfs trees whose roots come in
 * `HostFactsRoots`. Graphics adapters are the numbered "card" entries under class/drm, sorted by
 * number, and named through `PciNames`. An adapter's memory size is appended after a bar when the
 * driver reports it. Total memory comes from meminfo, and free disk space from statvfs on the home
 * folder. Any fact that cannot be read is left out rather than reported as zero.
 */
#include "platform/host_facts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/paths.h"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

// Returns the whole file as bytes, or nullopt when it cannot be opened.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns an empty view when the text is all whitespace.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A sysfs number: decimal, or hexadecimal after "0x".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  text = trim(text);
  int base = 10;
  // "0x10de\n" trims to "0x10de", then parses "10de" in base 16 to 4318.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Rejects trailing characters and a bare "0x", which is left empty once the prefix is removed.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_number(*text);
}

// Writes the low 16 bits as four lowercase hex digits, zero-padded, so 0x2 becomes "0002" and
// higher bits are dropped.
std::string hex4(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, id >>= 4) out[static_cast<size_t>(i)] = kHex[id & 0xF];
  return out;
}

// What lspci would print for a vendor and device: "<vendor name> <device name>" from the PCI id database. Without
// the database the main graphics vendors are still named, so their adapters are classed as on any other machine.
class PciNames {
 public:
  // The first candidate that opens becomes the database; if none opens, `database_` stays empty
  // and every lookup finds nothing.
  explicit PciNames(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
      if (auto text = read_small_file(path)) {
        database_ = std::move(*text);
        break;
      }
    }
  }

  // Without a database, vendor 0x10de with device 0x1234 gives "NVIDIA Corporation Device 1234",
  // and an unlisted vendor 0x1234 with device 0x5678 gives "PCI device 1234:5678".
  std::string name(std::uint64_t vendor, std::uint64_t device) const {
    const std::string v = hex4(vendor), d = hex4(device);
    std::optional<std::string> vendor_name, device_name;
    lookup(v, d, vendor_name, device_name);
    if (!vendor_name) vendor_name = known_vendor(vendor);
    if (!vendor_name) return "PCI device " + v + ":" + d;
    if (!device_name) return *vendor_name + " Device " + d;
    return *vendor_name + " " + *device_name;
  }

 private:
  static std::optional<std::string> known_vendor(std::uint64_t vendor) {
    switch (vendor) {
      case 0x10de:
        return "NVIDIA Corporation";
      case 0x1002:
        return "Advanced Micro Devices, Inc. [AMD/ATI]";
      case 0x8086:
        return "Intel Corporation";
      default:
        return std::nullopt;
    }
  }

  // Vendor lines are "vvvv  Name", their devices "\tdddd  Name"; deeper lines and comments are skipped.
  void lookup(const std::string& vendor, const std::string& device, std::optional<std::string>& vendor_name,
              std::optional<std::string>& device_name) const {
    std::string_view rest = database_;
    bool in_vendor = false;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // When no newline is left, the last line is consumed whole and the loop ends.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // Strips the carriage return so files with CRLF line endings still match.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() != '\t') {
        if (in_vendor) return;  // the next vendor: the device is not listed
        // A vendor line needs four id characters, two spaces and at least one name character.
        if (line.size() > 6 && line.substr(0, 4) == vendor && line.substr(4, 2) == "  ") {
          vendor_name = std::string(trim(line.substr(6)));
          in_vendor = true;
        }
        continue;
      }
      // A second tab marks a subsystem line under a device.
      if (!in_vendor || line.size() < 7 || line[1] == '\t') continue;
      if (line.substr(1, 4) == device && line.substr(5, 2) == "  ") {
        device_name = std::string(trim(line.substr(7)));
        return;
      }
    }
  }

  std::string database_;
};

// "card0", "card12"; connector entries ("card0-DP-1") and render nodes are not adapters.
std::optional<unsigned> card_number(const std::string& entry) {
  // "card" alone is rejected, "card0-DP-1" fails the end check, and render nodes fail the prefix.
  if (!entry.starts_with("card") || entry.size() == 4) return std::nullopt;
  unsigned number = 0;
  auto [end, ec] = std::from_chars(entry.data() + 4, entry.data() + entry.size(), number);
  if (ec != std::errc() || end != entry.data() + entry.size()) return std::nullopt;
  return number;
}

class LinuxHostFacts final : public HostFacts {
 public:
  explicit LinuxHostFacts(HostFactsRoots roots) : roots_(std::move(roots)) {}

  std::string memory_and_disk_lines() override {
    std::string out;
    if (auto ram = total_memory_bytes()) out += "RAM=" + std::to_string(*ram) + "\n";
    if (auto disk = free_disk_bytes()) out += "DISK=" + std::to_string(*disk) + "\n";
    return out;
  }

  std::string adapter_lines() override {
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code ec;
    // An iteration error ends the loop quietly, so a missing drm folder yields no adapters.
    for (fs::directory_iterator it(roots_.sys / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
      if (auto number = card_number(it->path().filename().string())) cards.emplace_back(*number, it->path());
    }
    // Sorts on the number, so card2 comes before card10.
    std::sort(cards.begin(), cards.end());
    if (cards.empty()) return {};

    // The database is read only when at least one card was found.
    const PciNames names(roots_.pci_ids);
    std::string out;
    for (const auto& [number, card] : cards) {
      const fs::path device = card / "device";
      // Only PCI adapters carry ids; a firmware frame buffer is no graphics card.
      auto vendor = read_number(device / "vendor");
      auto device_id = read_number(device / "device");
      if (!vendor || !device_id) continue;
      std::string name = names.name(*vendor, *device_id);
      std::replace(name.begin(), name.end(), '|', '/');  // the bar separates the memory figure
      out += "GPU=" + name;
      // Dedicated memory, where the driver reports it (amdgpu does).
      if (auto vram = read_number(device / "mem_info_vram_total")) out += "|" + std::to_string(*vram);
      out += "\n";
    }
    return out;
  }

  // Returns 0 when sysconf cannot tell.
  unsigned logical_processors() override {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 0;
  }

 private:
  std::optional<std::uint64_t> total_memory_bytes() const {
    auto text = read_small_file(roots_.proc / "meminfo");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("MemTotal:")) continue;
      std::string_view value = trim(std::string_view(line).substr(9));
      // "MemTotal:  16318504 kB" gives 16318504 × 1024 bytes.
      if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
      auto kib = parse_number(value);
      if (!kib) return std::nullopt;
      return *kib * 1024;
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> free_disk_bytes() const {
    // A root given in `roots_` overrides the user's home folder.
    const std::optional<fs::path> folder = roots_.home ? roots_.home : home_dir();
    if (!folder) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(folder->c_str(), &st) != 0) return std::nullopt;
    // The space an ordinary user may fill, without the blocks kept for root.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  HostFactsRoots roots_;
};

}  // namespace

std::unique_ptr<HostFacts> make_host_facts(HostFactsRoots roots) {
  return std::make_unique<LinuxHostFacts>(std::move(roots));
}

std::string_view host_os_word() { return "linux"; }

}  // namespace tavrin::platform
