#pragma once
// The simulated general pasteboard: plain text, a non-text item or nothing; opening and writing can be
// made to fail. Every text written is kept, so a test sees what a paste put there for a moment.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.hpp"

namespace platform::sim {

class SimPasteboard : public PasteboardHost {
 public:
  SimPasteboard();
  util::Result<std::unique_ptr<Pasteboard>> general_pasteboard() override;

  enum class Kind { Empty, Text, Image };
  struct Contents {
    Kind kind = Kind::Empty;
    std::string text;  // with `Kind::Text`
  };

  void set_text(std::string text);
  void set_image();
  void set_open_error(std::optional<std::string> error);
  void set_write_error(std::optional<std::string> error);
  Contents contents() const;
  // Every text written, oldest first.
  std::vector<std::string> writes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string_view kind_name(SimPasteboard::Kind kind);

}  // namespace platform::sim
