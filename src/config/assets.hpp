#pragma once
// The embedded pages (web/), packed at build time by tools/assets/pack.cpp.
#include "shell/asset_table.hpp"

namespace config {

const shell::AssetTable& asset_table();

}  // namespace config
