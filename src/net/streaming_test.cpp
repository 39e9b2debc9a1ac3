#include "net/streaming.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReadContentRange, WhereAResumedBodyBelongs) {
  const struct {
    const char* value;
    bool ok;
    std::uint64_t first, last;
    std::int64_t total;
  } cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"Bytes  5-9/*", true, 5, 9, -1},
      {"bytes 4294967296-8589934591/8589934592", true, 4294967296u, 8589934591u, 8589934592},
      {"bytes 200-100/1000", false, 0, 0, 0},  // backwards
      {"bytes 100-199/150", false, 0, 0, 0},   // past the whole
      {"bytes */1000", false, 0, 0, 0},        // an unsatisfied range names no bytes
      {"bytes 100-/1000", false, 0, 0, 0},
      {"items 1-2/3", false, 0, 0, 0},
      {"bytes 1-2/3x", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t first = 0, last = 0;
    std::int64_t total = 0;
    ASSERT_EQ(Read_content_range(c.value, first, last, total), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first) << c.value;
    EXPECT_EQ(last, c.last) << c.value;
    EXPECT_EQ(total, c.total) << c.value;
  }
}

}  // namespace
