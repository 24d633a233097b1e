/*
 * Keeps the raw PCM of each recording in one file per draft id and gives recorded audio back as
 * WAV bytes. An id becomes a path through one function, which checks it first, and the folder is
 * made on demand. The live side shares one writer slot: opening fills it, each chunk is written
 * through it, closing empties it, and its lock keeps these steps apart. Failures there are only
 * logged, so no caller hears of them. Reading, discarding and the cleanup by age work on the files
 * and leave the slot alone.
 */
#include "soniox/drafts.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "soniox/recording.hpp"
#include "soniox/wav.hpp"
#include "util/diag.hpp"

namespace soniox {

namespace {

constexpr auto kDraftMaxAge = std::chrono::seconds(259'200);  // 72 hours

// The size from `fstat` only reserves memory; the loop reads until `read` returns 0, so a file
// that grows meanwhile or an unknown size still gives the right bytes.
util::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::err(os_error(errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since `close` may overwrite `errno`.
      const int e = errno;
      ::close(fd);
      return util::err(os_error(e));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

util::Result<std::filesystem::path> drafts_dir(const shell::AppHandle& app) {
  const auto data_dir = app.app_data_dir();
  if (data_dir.empty()) return util::err("app_data_dir: no application data directory");
  auto dir = data_dir / "drafts";
  std::error_code ec;
  // A folder that already exists is no error here, so each call may run this.
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::err("create drafts dir: " + ec.message());
  return dir;
}

// The id "a1" gives "drafts/a1.pcm" under the data directory. The cleanup picks its files by that
// same suffix.
util::Result<std::filesystem::path> draft_pcm_path(const shell::AppHandle& app, std::string_view draft_id) {
  // The id becomes a file name: a slash would reach outside the drafts folder, and no path holds a NUL.
  if (draft_id.find('/') != std::string_view::npos || draft_id.find('\0') != std::string_view::npos) {
    return util::err("invalid draft id: it must be a plain file name");
  }
  auto dir = drafts_dir(app);
  if (!dir) return std::move(dir).take_error();
  return *dir / (std::string(draft_id) + ".pcm");
}

// Either failure returns before the slot is touched. With no writer in it, later chunks are
// skipped and the session runs on without a draft.
void open_draft_writer(const shell::AppHandle& app, std::string_view draft_id, DraftOpen open) {
  auto path = draft_pcm_path(app, draft_id);
  if (!path) {
    util::diagf("[Orvane] draft path resolve failed: {}", path.error());
    return;
  }
  auto writer = BufferedWriter::create(*path, kDraftWriterBuffer,
                                       open == DraftOpen::Append ? BufferedWriter::Existing::Append
                                                                 : BufferedWriter::Existing::Empty);
  if (!writer) {
    util::diagf("[Orvane] draft file open failed ({}): {}", path->string(), writer.error());
    return;
  }
  auto slot = draft_writer_slot().lock();
  // A writer still open is released first: its buffer is written out (errors ignored) and its file closed.
  slot->emplace(DraftWriter{std::string(draft_id), std::move(*writer)});
  util::diagf("[Orvane] Draft PCM writer opened: {}", path->string());
}

// The slot is emptied first, so a second call finds nothing and returns. `open` is destroyed
// before the lock is released, so no chunk can come between the last flush and the release of the
// writer.
void close_draft_writer() {
  auto slot = draft_writer_slot().lock();
  auto open = std::exchange(*slot, std::nullopt);
  if (!open) return;
  if (auto r = open->writer.flush(); !r) util::diagf("[Orvane] draft flush failed: {}", r.error());
  util::diagf("[Orvane] Draft PCM writer closed: {}", open->draft_id);
}

void write_draft_chunk(std::span<const std::uint8_t> chunk) {
  auto slot = draft_writer_slot().lock();
  if (!*slot) return;
  auto& writer = (*slot)->writer;
  // A failed write leaves the writer in its slot, so the next chunk is tried again.
  if (auto r = writer.write(chunk); !r) {
    util::diagf("[Orvane] draft write failed: {}", r.error());
    return;
  }
  // Flushed after each chunk because `get_draft_audio` reads the file, not the writer's buffer.
  if (auto r = writer.flush(); !r) util::diagf("[Orvane] draft flush failed: {}", r.error());
}

// The lock is held while encoding, so the buffer cannot change under `encode_wav`. The recording
// stays in place and can be fetched again.
shell::Bytes get_recorded_audio() {
  auto recording = audio_buffer_slot().lock();
  if (recording->empty()) return {};
  auto wav = encode_wav(*recording);
  util::diagf("[Orvane] Returning recorded audio: {} PCM bytes → {} WAV bytes", recording->size(), wav.size());
  return wav;
}

// A bad id, an unreadable file and an empty one all come back as no bytes; only the first two are
// logged.
shell::Bytes get_draft_audio(const shell::AppHandle& app, std::string_view draft_id) {
  auto path = draft_pcm_path(app, draft_id);
  if (!path) {
    util::diagf("[Orvane] get_draft_audio path: {}", path.error());
    return {};
  }
  auto pcm = read_file(*path);
  if (!pcm) {
    util::diagf("[Orvane] get_draft_audio read ({}): {}", path->string(), pcm.error());
    return {};
  }
  if (pcm->empty()) return {};
  auto wav = encode_wav(*pcm);
  util::diagf("[Orvane] Returning draft audio: {} PCM bytes → {} WAV bytes ({})", pcm->size(), wav.size(), draft_id);
  return wav;
}

util::Result<void> discard_draft_audio(const shell::AppHandle& app, std::string_view draft_id) {
  auto path = draft_pcm_path(app, draft_id);
  if (!path) return std::move(path).take_error();
  // A file that is already gone counts as discarded, so a repeated call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return util::err(fmt::format("remove {}: {}", path->string(), os_error(errno)));
  }
  return {};
}

void cleanup_old_drafts(const shell::AppHandle& app) {
  auto dir = drafts_dir(app);
  if (!dir) {
    util::diagf("[Orvane] cleanup_old_drafts skip: {}", dir.error());
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) {
    util::diagf("[Orvane] cleanup_old_drafts read_dir: {}", ec.message());
    return;
  }
  // Run on a Thursday at 12:00, this removes drafts last modified before Monday 12:00; one exactly
  // at the cutoff stays.
  const auto cutoff = std::chrono::system_clock::now() - kDraftMaxAge;
  std::size_t removed = 0;
  // A failed step sets `ec` and ends the loop; the entries not reached wait for the next run.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".pcm") continue;
    // The entry's own metadata: a link is judged, and removed, as itself.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (modified_at(st) >= cutoff) continue;
    if (::unlink(path.c_str()) != 0) {
      util::diagf("[Orvane] cleanup_old_drafts remove {}: {}", path.string(), os_error(errno));
      continue;
    }
    ++removed;
  }
  if (removed > 0) util::diagf("[Orvane] cleanup_old_drafts removed {} orphan PCM file(s)", removed);
}

}  // namespace soniox
