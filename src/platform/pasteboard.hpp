#pragma once
// The general pasteboard: its plain text (`NSPasteboardTypeString`), cleared and rewritten.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The plain text, or nullopt when the pasteboard holds none (empty, or another kind of item).
  virtual std::optional<std::string> string_for_type_string() = 0;
  virtual void clear_contents() = 0;
  // Fails with the layer's text when the text cannot be written.
  virtual util::Result<void> set_string(std::string_view text) = 0;
};

class PasteboardHost {
 public:
  virtual ~PasteboardHost() = default;
  // Opens the general pasteboard; fails with the layer's text.
  virtual util::Result<std::unique_ptr<Pasteboard>> general_pasteboard() = 0;
};

}  // namespace platform
