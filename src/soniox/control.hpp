#pragma once
// The control commands of live transcription: start, stop, pause, resume, language switch, audio from
// the page and the reset of the running translation.
#include <boost/asio/awaitable.hpp>

#include "shell/command.hpp"

namespace soniox {

boost::asio::awaitable<shell::CommandResult> start_transcription(shell::Args args, shell::AppHandle app);
boost::asio::awaitable<shell::CommandResult> stop_transcription(shell::Args args, shell::AppHandle app);
shell::CommandResult pause_transcription(const shell::Args& args, const shell::AppHandle& app);
shell::CommandResult resume_transcription(const shell::Args& args, const shell::AppHandle& app);
boost::asio::awaitable<shell::CommandResult> send_audio_chunk(shell::Args args, shell::AppHandle app);
boost::asio::awaitable<shell::CommandResult> switch_translation_language(shell::Args args, shell::AppHandle app);
shell::CommandResult reset_translation_accumulator(const shell::Args& args, const shell::AppHandle& app);

}  // namespace soniox
