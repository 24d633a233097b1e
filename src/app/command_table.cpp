/*
 * Joins the modules' row lists into one function-local static, so concurrent first calls still
 * build it once. Nothing changes the vector afterwards, which lets the dispatch index keep
 * pointers to its rows.
 */
#include "app/command_table.hpp"

#include "app/shell_commands.hpp"
#include "app/window_commands.hpp"
#include "keyboard/commands.hpp"
#include "llm/commands.hpp"
#include "llm/screen_share.hpp"
#include "soniox/commands.hpp"
#include "voice_typing/commands.hpp"

namespace app {
namespace {

void append(std::vector<shell::CommandRow>& table, std::vector<shell::CommandRow> rows) {
  for (auto& r : rows) table.push_back(std::move(r));
}

}  // namespace

const std::vector<shell::CommandRow>& command_table() {
  static const std::vector<shell::CommandRow> table = [] {
    std::vector<shell::CommandRow> t;
    // One line per module.
    append(t, soniox::command_rows());
    // Order decides only a clash: the dispatch index keeps the first row of a repeated name.
    append(t, llm::command_rows());
    append(t, voice_typing::command_rows());
    append(t, keyboard::command_rows());
    append(t, shell_command_rows());
    append(t, window_command_rows());
    append(t, llm::screen_share_command_rows());
    return t;
  }();
  return table;
}

}  // namespace app
