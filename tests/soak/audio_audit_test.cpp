// The soak's reckoning of chunks and its tracing of them by number: each rule catches the fault it is
// there for and lets the losses the design allows pass.
#include "audio_audit.hpp"

#include <gtest/gtest.h>

#include "stamped_audio.hpp"

namespace {

using soak::LiveAudio;

// A connection that ended with its loss, or with the end of its audio for a language switch.
soak::Connection lost(std::vector<std::uint32_t> chunks) { return {std::move(chunks), false}; }
soak::Connection switched(std::vector<std::uint32_t> chunks) { return {std::move(chunks), true}; }

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (auto n = first; n <= last; n += 2) out.push_back(n);
  return out;
}

TEST(AudioAudit, AccountsForEveryChunkOrSaysWhich) {
  struct Case {
    const char* name;
    LiveAudio audio;
    const char* problem;  // the start of the first problem, or "" for none
  };
  const Case cases[] = {
      {"all sent", {range(1, 19), {lost(range(1, 19))}, 0, false}, ""},
      {"the tail still queued at the end", {range(1, 199), {lost(range(1, 59))}, 0, false}, ""},
      {"drops on a full queue, counted", {range(1, 19), {lost({1, 3, 9, 11, 13})}, 5, false}, ""},
      {"what was in flight when connections were lost",
       {range(1, 99), {lost({1, 3, 5}), lost({}), lost({81, 83})}, 0, false},
       ""},
      {"a chunk lost in the middle",
       {range(1, 19), {lost({1, 3, 7, 9})}, 0, false},
       "1 chunks missing before the last one sent, only 0 counted"},
      {"a chunk lost at a language switch, where nothing is in flight",
       {range(1, 19), {switched({1, 3, 5}), lost({9, 11})}, 0, false},
       "1 chunks missing before the last one sent"},
      {"more lost at a reconnect than the queue held",
       {range(1, 399), {lost({1}), lost({201})}, 0, false},
       "35 chunks missing before the last one sent"},
      {"the tail neither sent nor queued",
       {range(1, 401), {lost({1})}, 0, false},
       "200 chunks after the last one sent"},
      {"sent twice", {range(1, 9), {lost({1, 3}), lost({3, 5})}, 0, false}, "service: chunk 3 follows chunk 3"},
      {"two captures writing one draft", {{1, 3, 3, 5}, {}, 0, false}, "draft: chunk 3 follows chunk 3"},
      {"audio of another session", {range(1, 9), {lost({1, 4})}, 0, false}, "chunk 4 reached the service but is not"},
      {"more counted than captured",
       {range(1, 9), {lost(range(1, 9))}, 1, false},
       "5 chunks sent and 1 counted as dropped"},
      {"a stalled connection swallows any amount", {range(1, 999), {lost({1, 3}), lost({801})}, 0, true}, ""},
      {"but never repeats", {range(1, 19), {lost({1, 3, 3})}, 0, true}, "service: chunk 3 follows chunk 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = soak::audit_live(c.audio);
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(problems.empty()) << problems.front();
    } else {
      ASSERT_FALSE(problems.empty());
      EXPECT_EQ(problems.front().rfind(c.problem, 0), 0u) << problems.front();
    }
  }
}

TEST(StampedAudio, AChunkIsTwoWholeBuffersOfItsOwnMicrophoneInOrder) {
  const auto pcm = soak::stamped_buffers(soak::Domain::Live, 70000, 4);
  const std::span<const std::uint8_t> all(pcm);
  EXPECT_EQ(soak::chunk_number(soak::Domain::Live, all.first(soak::kChunkBytes)), 70000u);
  EXPECT_EQ(soak::chunk_number(soak::Domain::Live, all.subspan(soak::kChunkBytes / 2, soak::kChunkBytes)), 70001u);
  EXPECT_FALSE(soak::chunk_number(soak::Domain::Dictation, all.first(soak::kChunkBytes)));
  // Cut in the middle of a buffer, shorter than a chunk, or with its halves swapped.
  EXPECT_FALSE(soak::chunk_number(soak::Domain::Live, all.subspan(2, soak::kChunkBytes)));
  EXPECT_FALSE(soak::chunk_number(soak::Domain::Live, all.first(soak::kChunkBytes - 2)));
  std::vector<std::uint8_t> swapped(all.begin() + soak::kChunkBytes / 2, all.begin() + soak::kChunkBytes);
  swapped.insert(swapped.end(), all.begin(), all.begin() + soak::kChunkBytes / 2);
  EXPECT_FALSE(soak::chunk_number(soak::Domain::Live, swapped));
}

}  // namespace
