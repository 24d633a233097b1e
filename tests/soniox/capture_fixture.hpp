/*
 * Gives each capture test known global settings, its own data directory and a queue whose two ends
 * the test holds. The settings and slots live in the soniox namespace and outlast a test, so SetUp
 * resets them before use and TearDown empties the slots and puts gain and automatic gain back.
 */
#pragma once
// Shared set-up for capture tests: unity gain, no automatic gain, an empty recording, no open draft,
// and a fresh audio queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "shell/application.hpp"
#include "soniox/capture.hpp"
#include "soniox/drafts.hpp"
#include "soniox/gain.hpp"
#include "soniox/recording.hpp"

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    soniox::MIC_GAIN.store(1.0f);
    soniox::AGC_ENABLED = false;
    soniox::PAUSED = false;
    soniox::DROPPED_CHUNKS = 0;
    soniox::audio_buffer_slot().put({});
    soniox::draft_writer_slot().put(std::nullopt);
    data_dir_ = std::filesystem::temp_directory_path() /
                ("orvane-capture-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes leftovers under the same process id and test name before the application is given
    // the directory.
    std::filesystem::remove_all(data_dir_);
    app_ = std::make_shared<shell::Application>(data_dir_);
    auto [tx, rx] = util::make_queue<soniox::AudioChunk>(soniox::kAudioQueueCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void TearDown() override {
    // The slots are emptied before the directory that holds the draft files is removed.
    soniox::draft_writer_slot().put(std::nullopt);
    soniox::mic_stream_slot().put(std::nullopt);
    soniox::sc_stream_slot().put(std::nullopt);
    soniox::MIC_GAIN.store(4.0f);
    soniox::AGC_ENABLED = true;
    std::filesystem::remove_all(data_dir_);
  }

  // Drains the queue, so a second call returns just the chunks sent since the first.
  std::vector<soniox::AudioChunk> queued() {
    std::vector<soniox::AudioChunk> out;
    std::optional<soniox::AudioChunk> item;
    while (rx_.try_receive(item) == util::Receiver<soniox::AudioChunk>::Poll::Item) out.push_back(std::move(*item));
    return out;
  }

  template <class T>
  static std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
    std::vector<std::uint8_t> out(samples.size() * sizeof(T));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
  }

  std::filesystem::path data_dir_;
  std::shared_ptr<shell::Application> app_;
  util::Sender<soniox::AudioChunk> tx_;
  util::Receiver<soniox::AudioChunk> rx_;
  // Shared with the captures under test; clearing it makes them discard audio.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};
