#pragma once
// Compile-time defaults of the deployment settings; orvane-headless flags and tests override them.
namespace config {
inline constexpr const char* kSpeechUrl = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr const char* kAnthropicUrl = "https://api.anthropic.com";
inline constexpr const char* kTranslateUrl = "https://translate.googleapis.com";
inline constexpr const char* kProbeAddress = "1.1.1.1:443";
}  // namespace config
