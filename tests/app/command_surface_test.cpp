// The application's command table against the surface the pages see: every command exactly once, with its
// arguments in reading order and the thread its body runs on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/command_table.hpp"
#include "command_surface.hpp"

namespace {

using testsupport::Runs;

// Flattens an argument list into one string, so a single EXPECT_EQ covers keys, types, optional
// marks and order, and a mismatch prints readably. A required string `a` followed by an optional
// float `b` gives "a: string, b: f32?".
std::string describe(const std::vector<shell::ArgSpec>& args) {
  // Indexed by the numeric value of the argument type, so the order here has to follow the enum's
  // declaration.
  static const char* const kTypes[] = {"string", "bool", "f32", "string[]", "[string, string][]"};
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += std::string(a.key) + ": " + kTypes[static_cast<int>(a.type)];
    if (a.need == shell::Need::Optional) out += "?";
  }
  return out;
}

Runs runs(const shell::CommandRow& row) {
  return std::holds_alternative<shell::MainBody>(row.body) ? Runs::Main : Runs::Runtime;
}

TEST(CommandSurface, EveryCommandOnceWithItsArgumentsAndThread) {
  const auto& surface = testsupport::command_surface();
  std::set<std::string_view> expected;
  for (const auto& want : surface) EXPECT_TRUE(expected.insert(want.name).second) << "listed twice: " << want.name;
  ASSERT_EQ(expected.size(), 48u);

  std::map<std::string_view, const shell::CommandRow*> table;
  // Pointers to the rows are kept after this loop, so the table's storage has to outlive it.
  for (const auto& row : app::command_table())
    EXPECT_TRUE(table.emplace(row.name, &row).second) << "duplicate row: " << row.name;

  for (const auto& want : surface) {
    SCOPED_TRACE(want.name);
    const auto it = table.find(want.name);
    if (it == table.end()) {
      // A missing row is recorded without ending the test, so the remaining commands are still
      // compared.
      ADD_FAILURE() << "missing row";
      continue;
    }
    EXPECT_EQ(describe(it->second->args), describe(want.args));
    EXPECT_EQ(runs(*it->second), want.runs);
  }
  for (const auto& [name, row] : table) EXPECT_TRUE(expected.contains(name)) << "extra row: " << name;
}

}  // namespace
