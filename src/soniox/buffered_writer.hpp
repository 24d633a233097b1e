#pragma once
// A file writer with a fixed buffer: small writes gather in memory until the buffer would overflow or
// the caller flushes. Releasing it writes out what is left (errors ignored) and closes the file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace soniox {

class BufferedWriter {
 public:
  enum class Existing { Empty, Append };
  // Creates the file (permissions 0666 before the umask); one that is present is emptied or appended to.
  static util::Result<BufferedWriter> create(const std::filesystem::path& path, std::size_t capacity,
                                             Existing existing = Existing::Empty);

  BufferedWriter(BufferedWriter&& o) noexcept;
  BufferedWriter& operator=(BufferedWriter&& o) noexcept;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  util::Result<void> write(std::span<const std::uint8_t> bytes);
  util::Result<void> flush();

 private:
  BufferedWriter(int fd, std::size_t capacity);
  util::Result<void> write_out(std::span<const std::uint8_t> bytes, std::size_t& written);
  util::Result<void> flush_buffer();
  void close();

  int fd_ = -1;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The text of an operating-system error number.
std::string os_error(int error_number);

}  // namespace soniox
