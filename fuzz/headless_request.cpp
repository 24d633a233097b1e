// The stdio protocol's reading of one request line: a line is either refused or a JSON object whose id
// can be written back in its answer.
#include "app/headless/request.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json id;
  const auto request = app::headless::read_request(fuzzcheck::text(data, size), id);
  if (!request) {
    FUZZ_CHECK(id.is_null());
    return 0;
  }
  FUZZ_CHECK(request->is_object());
  FUZZ_CHECK(id.is_null() || id.is_number_integer() || id.is_string());
  // Every answer line carries the id back, and a page's payload is passed on as it came.
  FUZZ_CHECK(fuzzcheck::writable(nlohmann::json{{"id", id}, {"ok", true}}));
  FUZZ_CHECK(fuzzcheck::writable(*request));
  return 0;
}
