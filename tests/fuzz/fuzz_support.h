#pragma once

// Shared pieces of the fuzz harnesses: a failed check that every engine and the corpus replay notice (abort),
// a reader that turns input bytes into typed values, and a private scratch folder for harnesses that write files.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::fuzz {

[[noreturn]] void fail(std::string_view check, std::string_view detail);

// Compact JSON of any printable value, cut short, for a failure message.
std::string excerpt(std::string_view text);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes typed values from the front of the input; once it runs dry every value is zero or empty, so a short
// input still makes a whole record.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    T value{};
    const size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }

  bool flag() { return (take<uint8_t>() & 1) != 0; }

  // One length byte, then up to that many bytes.
  std::string text() {
    size_t n = take<uint8_t>();
    if (n > size_) n = size_;
    std::string out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }

  std::string_view rest() const { return as_text(data_, size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A folder of this process's own, removed at exit.
const std::filesystem::path& scratch_dir();

// Points HOME at a folder inside the scratch folder (once), so code that writes to the data directory writes there.
void use_scratch_home();

}  // namespace tavrin::fuzz

#define FUZZ_CHECK(cond, detail)                        \
  do {                                                  \
    if (!(cond)) ::tavrin::fuzz::fail(#cond, (detail)); \
  } while (false)

namespace tavrin::fuzz {

// `text`, written from `value`, must read through `read` as `value` again (compared by `same`); a reader's error
// is a message.
template <class T, class Read, class Same = std::equal_to<>>
void check_reads_back(Read read, const T& value, const std::string& text, Same same = {}) {
  const auto again = read(text);
  FUZZ_CHECK(again.has_value(), excerpt(text) + " " + again.error());
  FUZZ_CHECK(same(*again, value), excerpt(text));
}

}  // namespace tavrin::fuzz

// The entry point each harness defines; libFuzzer's name, which AFL++'s driver calls as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
