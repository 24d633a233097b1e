#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/diag.hpp"

namespace app {

void fatal(std::string_view message) {
  util::diag(message);
  std::fflush(nullptr);
  // Worker threads may still run: leave without destructors.
  std::_Exit(101);
}

}  // namespace app
