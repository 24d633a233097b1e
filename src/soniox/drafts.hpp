#pragma once
// Audio drafts: the running transcription's chunks written to `drafts/<id>.pcm` in the application data
// directory as they are taken, so an unfinished recording survives a crash; and their WAV export.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "soniox/buffered_writer.hpp"
#include "util/result.hpp"
#include "util/slot.hpp"

namespace soniox {

inline constexpr std::size_t kDraftWriterBuffer = 8192;

struct DraftWriter {
  std::string draft_id;
  BufferedWriter writer;
};

// At most one draft is open at a time.
ORVANE_SLOT(draft_writer_slot, std::optional<DraftWriter>)

// The drafts folder, created with any missing parents each time it is asked for.
util::Result<std::filesystem::path> drafts_dir(const shell::AppHandle& app);
// A draft id is a file's base name: one holding "/" or a NUL byte is refused.
util::Result<std::filesystem::path> draft_pcm_path(const shell::AppHandle& app, std::string_view draft_id);

// `Append` carries on a draft that a session just before wrote, instead of starting it over.
enum class DraftOpen { Fresh, Append };

// Creates the draft file, or empties it (`Fresh`) or appends to it (`Append`) when present, and makes it
// the open draft, releasing one still open. Failures are only reported as diagnostic lines.
void open_draft_writer(const shell::AppHandle& app, std::string_view draft_id, DraftOpen open = DraftOpen::Fresh);
void close_draft_writer();
// Writes one chunk to the open draft, if any, and flushes it. The writer stays open on failure.
void write_draft_chunk(std::span<const std::uint8_t> chunk);

// The command bodies. The two WAV replies are empty when there is no audio.
shell::Bytes get_recorded_audio();
shell::Bytes get_draft_audio(const shell::AppHandle& app, std::string_view draft_id);
util::Result<void> discard_draft_audio(const shell::AppHandle& app, std::string_view draft_id);
void cleanup_old_drafts(const shell::AppHandle& app);

}  // namespace soniox
