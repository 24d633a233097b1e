/*
 * Gathers small writes in a vector and passes them to a POSIX descriptor in larger pieces.
 * Writing, flushing and closing share one path, flush_buffer() over write_out(), which keeps
 * whatever did not reach the file. The descriptor has a single owner: a move leaves -1 behind, and
 * close() takes that as nothing to release. Nothing here locks, so threads sharing a writer must
 * take turns.
 */
#include "soniox/buffered_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace soniox {

std::string os_error(int error_number) { return std::generic_category().message(error_number); }

util::Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path, std::size_t capacity,
                                                    Existing existing) {
  const int keep = existing == Existing::Append ? O_APPEND : O_TRUNC;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | keep | O_CLOEXEC, 0666);
  if (fd < 0) return util::err(os_error(errno));
  return BufferedWriter(fd, capacity);
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity);
}

BufferedWriter::BufferedWriter(BufferedWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), capacity_(o.capacity_), buffer_(std::move(o.buffer_)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& o) noexcept {
  if (this != &o) {
    // The file held so far is flushed and closed first; overwriting fd_ without this would leak
    // its descriptor and lose its buffered bytes.
    close();
    fd_ = std::exchange(o.fd_, -1);
    capacity_ = o.capacity_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

BufferedWriter::~BufferedWriter() { close(); }

void BufferedWriter::close() {
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
  fd_ = -1;
}

util::Result<void> BufferedWriter::write_out(std::span<const std::uint8_t> bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return util::err(os_error(errno));
    }
    if (n == 0) return util::err("failed to write the whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return {};
}

util::Result<void> BufferedWriter::flush_buffer() {
  std::size_t written = 0;
  auto r = write_out(buffer_, written);
  // What reached the file leaves the buffer even when the rest failed, so it is never written twice.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return r;
}

util::Result<void> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  // With a capacity of 100 and 80 bytes waiting, 20 more still fit, while 21 push the 80 out
  // first.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush_buffer(); !r) return r;
  }
  // The buffer is empty whenever this branch is taken, so writing directly cannot overtake earlier
  // bytes.
  if (bytes.size() >= capacity_) {
    std::size_t written = 0;
    return write_out(bytes, written);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

util::Result<void> BufferedWriter::flush() { return flush_buffer(); }

}  // namespace soniox
