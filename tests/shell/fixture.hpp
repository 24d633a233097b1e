#pragma once
// Contexts for shells under test: windows with local pages and a capability granting the operations a
// test needs to every window.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "shell/context.hpp"

namespace shelltest {

inline shell::WindowConfig window(std::string label, std::string url = "index.html") {
  shell::WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  return w;
}

// A context opening `label` at start, whose capability grants `operations` (plugin, op) to every window.
inline shell::Context context(std::string label,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> operations) {
  shell::Context c;
  c.identifier = "com.example.test";
  c.windows.push_back(window(std::move(label)));
  c.capability.windows = {"*"};
  for (auto& [plugin, op] : operations) c.capability.operations[std::string(plugin)].emplace(op);
  return c;
}

}  // namespace shelltest
