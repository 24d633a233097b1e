/*
 * Checks the base64 coder in both directions against known pairs and malformed texts, and the
 * shape and distinctness of generated version 4 UUIDs.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (auto [plain, coded] : cases) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(util::base64_encode(std::string_view(plain)), coded);
    auto back = util::base64_decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Padding must be complete and unused bits zero. Zh== is refused because h is 33, binary 100001,
  // and its low four bits belong to no byte; Zg== encodes the same f with those bits clear.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!A==", "Zm=v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(util::base64_decode(bad));
  }
}

TEST(Uuid, IsVersion4LowerCase) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = util::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
