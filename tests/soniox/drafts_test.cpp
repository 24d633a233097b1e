/*
 * Checks the WAV encoding of recorded PCM and the life of draft files: opened by id, written chunk
 * by chunk, read back as WAV, discarded, and removed by age. A single open writer lives in a
 * global slot; opening a draft fills it, closing empties it, and a chunk goes to whichever writer
 * is there. Failures show up as lines on stderr, so the tests capture that output and compare its
 * wording, including cases where nothing may be written.
 */
#include "soniox/drafts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "capture_fixture.hpp"
#include "soniox/wav.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as empty too, so an empty result does not prove that the file
// exists.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. It creates no folders, so the parent must already exist. The
// stream's destructor writes out the data before the caller goes on.
void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Captures the diagnostic lines written while `body` runs.
template <class F>
std::string lines_of(F&& body) {
  ::testing::internal::CaptureStderr();
  // gtest allows one stderr capture at a time, so `body` must not start another one.
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Numbers are little-endian: 0x80 0x3E is 0x3E80 = 16000 samples a second, and 0x00 0x7D is 0x7D00
// = 32000 bytes a second, from one channel of 2-byte samples. The first size field is 36 plus the
// data length: 38 for two bytes, 36 for none.
TEST(Wav, HeaderForTwoBytes) {
  const Bytes expected = {'R', 'I', 'F', 'F', 38, 0, 0, 0,  'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                          16,  0,   0,   0,   1,  0, 1, 0,  0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                          2,   0,   16,  0,   'd', 'a', 't', 'a', 2, 0, 0, 0, 0xAB, 0xCD};
  EXPECT_EQ(soniox::encode_wav(Bytes{0xAB, 0xCD}), expected);
  const auto empty = soniox::encode_wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 8), (Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0}));
  EXPECT_EQ(Bytes(empty.begin() + 40, empty.end()), (Bytes{0, 0, 0, 0}));
}

class Drafts : public CaptureFixture {
 protected:
  shell::AppHandle app() { return app_->handle(); }
  fs::path drafts() { return data_dir_ / "drafts"; }
  // 1920 bytes are 960 samples of 16 bits, or 60 ms at 16000 samples a second. The value marks
  // which chunk ended up in which file.
  static Bytes chunk(std::uint8_t v) { return Bytes(1920, v); }
};

TEST_F(Drafts, RecordedAudioIsEmptyOrWav) {
  // Without audio the reply has no bytes at all, not even a WAV header, and no line is written.
  EXPECT_EQ(lines_of([] { EXPECT_TRUE(soniox::get_recorded_audio().empty()); }), "");
  soniox::audio_buffer_slot().put({1, 2});
  Bytes wav;
  EXPECT_EQ(lines_of([&] { wav = soniox::get_recorded_audio(); }),
            "[Orvane] Returning recorded audio: 2 PCM bytes → 46 WAV bytes\n");
  EXPECT_EQ(wav, soniox::encode_wav(Bytes{1, 2}));
  // Fetching the recording must leave the buffer as it was, so that it can be fetched again.
  EXPECT_EQ(soniox::audio_buffer_slot().get(), (Bytes{1, 2}));
}

TEST_F(Drafts, OpeningTwiceOrAnotherIdLeavesOneWriter) {
  const auto a = drafts() / "a.pcm";
  EXPECT_EQ(lines_of([&] { soniox::open_draft_writer(app(), "a"); }),
            "[Orvane] Draft PCM writer opened: " + a.string() + "\n");
  soniox::write_draft_chunk(chunk(1));
  // Read while the writer is still open: each chunk has to reach the file as it is written, not at
  // closing.
  EXPECT_EQ(read_all(a), chunk(1));

  // Without a mode, opening starts the draft anew, even for the id already open, and the first
  // chunk is lost.
  soniox::open_draft_writer(app(), "a");
  EXPECT_TRUE(read_all(a).empty());
  EXPECT_EQ(soniox::draft_writer_slot().lock()->value().draft_id, "a");

  // Opening another id writes out and releases the first writer.
  soniox::write_draft_chunk(chunk(2));
  soniox::open_draft_writer(app(), "b");
  soniox::write_draft_chunk(chunk(3));
  EXPECT_EQ(read_all(a), chunk(2));
  EXPECT_EQ(read_all(drafts() / "b.pcm"), chunk(3));

  EXPECT_EQ(lines_of([] { soniox::close_draft_writer(); }), "[Orvane] Draft PCM writer closed: b\n");
  EXPECT_FALSE(soniox::draft_writer_slot().lock()->has_value());
  // Closing an empty slot does nothing and writes no line.
  EXPECT_EQ(lines_of([] { soniox::close_draft_writer(); }), "");
}

TEST_F(Drafts, AppendingCarriesOnTheDraftWhetherItsWriterIsOpenOrNot) {
  const auto a = drafts() / "a.pcm";
  soniox::open_draft_writer(app(), "a");
  soniox::write_draft_chunk(chunk(1));
  // Appends while the same draft is still open, so the earlier writer's bytes must be kept. The
  // later append finds the slot empty and has to continue from the file alone.
  soniox::open_draft_writer(app(), "a", soniox::DraftOpen::Append);
  soniox::write_draft_chunk(chunk(2));
  soniox::close_draft_writer();
  soniox::open_draft_writer(app(), "a", soniox::DraftOpen::Append);
  soniox::write_draft_chunk(chunk(3));
  soniox::close_draft_writer();
  Bytes all = chunk(1);
  for (std::uint8_t v : {2, 3}) {
    const auto c = chunk(v);
    all.insert(all.end(), c.begin(), c.end());
  }
  EXPECT_EQ(read_all(a), all);
}

TEST_F(Drafts, DiscardWhileWritingLeavesTheWriterOnADeletedFile) {
  soniox::open_draft_writer(app(), "live");
  soniox::write_draft_chunk(chunk(1));
  EXPECT_TRUE(soniox::discard_draft_audio(app(), "live"));
  // On POSIX systems a deleted file stays writable through a descriptor that is already open. The
  // chunk is therefore accepted without an error, and neither it nor the later close brings the
  // file back.
  EXPECT_EQ(lines_of([&] { soniox::write_draft_chunk(chunk(2)); }), "");
  EXPECT_FALSE(fs::exists(drafts() / "live.pcm"));
  EXPECT_TRUE(soniox::draft_writer_slot().lock()->has_value());
  soniox::close_draft_writer();
  EXPECT_FALSE(fs::exists(drafts() / "live.pcm"));

  // A draft that does not exist counts as discarded, so the call can be repeated.
  EXPECT_TRUE(soniox::discard_draft_audio(app(), "never-written"));
}

TEST_F(Drafts, DraftAudioReplies) {
  const auto missing = drafts() / "none.pcm";
  // Starts out non-empty, so the check below fails unless the call really returns an empty reply.
  Bytes reply{9};
  EXPECT_EQ(lines_of([&] { reply = soniox::get_draft_audio(app(), "none"); }),
            "[Orvane] get_draft_audio read (" + missing.string() + "): No such file or directory\n");
  EXPECT_TRUE(reply.empty());

  write_file(drafts() / "empty.pcm", {});
  EXPECT_EQ(lines_of([&] { reply = soniox::get_draft_audio(app(), "empty"); }), "");
  EXPECT_TRUE(reply.empty());

  write_file(drafts() / "full.pcm", {5, 6, 7, 8});
  EXPECT_EQ(lines_of([&] { reply = soniox::get_draft_audio(app(), "full"); }),
            "[Orvane] Returning draft audio: 4 PCM bytes → 48 WAV bytes (full)\n");
  EXPECT_EQ(reply, soniox::encode_wav(Bytes{5, 6, 7, 8}));
}

TEST_F(Drafts, IdsThatLeaveTheFolderAreRefused) {
  fs::create_directories(data_dir_);
  write_file(data_dir_ / "victim.pcm", {1});
  // The length 3 is needed for the last id: without it the string would end at the zero byte and
  // become the harmless "x".
  for (const std::string& id : {std::string("../victim"), std::string("a/b"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(soniox::draft_pcm_path(app(), id));
    EXPECT_TRUE(lines_of([&] { EXPECT_TRUE(soniox::get_draft_audio(app(), id).empty()); })
                    .starts_with("[Orvane] get_draft_audio path: "));
    EXPECT_FALSE(soniox::discard_draft_audio(app(), id));
    EXPECT_TRUE(lines_of([&] { soniox::open_draft_writer(app(), id); })
                    .starts_with("[Orvane] draft path resolve failed: "));
    EXPECT_FALSE(soniox::draft_writer_slot().lock()->has_value());
  }
  EXPECT_EQ(read_all(data_dir_ / "victim.pcm"), Bytes{1});
  // Finding one entry also shows that refusing an id leaves no drafts folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_), fs::directory_iterator()), 1);  // victim.pcm alone
}

TEST_F(Drafts, CleanupRemovesOnlyOldPcmFiles) {
  // Makes sure the folder exists, since write_file does not create it.
  ASSERT_TRUE(soniox::drafts_dir(app()));
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    int age_hours;
    bool kept;
  };
  // The age limit lies between 71 and 73 hours. The extension must be exactly ".pcm": upper case
  // does not match, nor does ".pcm" followed by a further extension.
  const Entry entries[] = {
      {"old.pcm", 73, false}, {"recent.pcm", 71, true}, {"upper.PCM", 73, true},
      {"x.pcm.bak", 73, true}, {"take.wav", 73, true},  {"noext", 73, true},
  };
  for (const auto& e : entries) {
    write_file(drafts() / e.name, {1});
    // Set after writing, because writing the file updates its time.
    fs::last_write_time(drafts() / e.name, now - std::chrono::hours(e.age_hours));
  }
  // An old directory with a matching name gets past the name and age checks, but must be kept. Its
  // failed removal is reported and left out of the count, which is 1 for old.pcm.
  fs::create_directory(drafts() / "folder.pcm");
  fs::last_write_time(drafts() / "folder.pcm", now - std::chrono::hours(73));

  const auto lines = lines_of([&] { soniox::cleanup_old_drafts(app()); });
  EXPECT_NE(lines.find("[Orvane] cleanup_old_drafts remove " + (drafts() / "folder.pcm").string() + ": "),
            std::string::npos);
  EXPECT_NE(lines.find("[Orvane] cleanup_old_drafts removed 1 orphan PCM file(s)\n"), std::string::npos);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(drafts() / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::is_directory(drafts() / "folder.pcm"));

  // The second run removes nothing and so writes no total. The directory may be reported again,
  // but that line says "remove", not "removed".
  EXPECT_EQ(lines_of([&] { soniox::cleanup_old_drafts(app()); }).find("removed"), std::string::npos);
}

TEST_F(Drafts, FailedFlushKeepsTheWriterOpen) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full can be opened, but writes to it fail for lack of space, which gives a real write
  // error without filling a disk.
  auto writer = soniox::BufferedWriter::create("/dev/full", soniox::kDraftWriterBuffer);
  ASSERT_TRUE(writer) << writer.error();
  soniox::draft_writer_slot().put(soniox::DraftWriter{"full", std::move(*writer)});
  EXPECT_EQ(lines_of([&] { soniox::write_draft_chunk(chunk(1)); }),
            "[Orvane] draft flush failed: No space left on device\n");
  // The unflushed chunks pile up in the buffer until it can take no more; then the write fails.
  std::string lines;
  // Four chunks (7680 bytes) fit in the buffer and a fifth (9600) does not: three more flush
  // failures, then a write failure. Another kDraftWriterBuffer size can change these expected
  // lines.
  for (int i = 0; i < 4; ++i) lines += lines_of([&] { soniox::write_draft_chunk(chunk(1)); });
  EXPECT_EQ(lines,
            "[Orvane] draft flush failed: No space left on device\n"
            "[Orvane] draft flush failed: No space left on device\n"
            "[Orvane] draft flush failed: No space left on device\n"
            "[Orvane] draft write failed: No space left on device\n");
  EXPECT_TRUE(soniox::draft_writer_slot().lock()->has_value());
  // Closing tries the flush once more, reports its failure, and still goes on to close the writer.
  EXPECT_EQ(lines_of([] { soniox::close_draft_writer(); }),
            "[Orvane] draft flush failed: No space left on device\n[Orvane] Draft PCM writer closed: full\n");
}

}  // namespace
