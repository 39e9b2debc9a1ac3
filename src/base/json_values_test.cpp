#include "base/json_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// The same values through each reader: where their rules differ shows.
TEST(JsonValues, EachReaderKeepsItsRule) {
  const struct {
    const char* value;
    std::int64_t or_zero;
    std::optional<std::int64_t> or_digits;
    std::string digits;
  } cases[] = {
      {"42", 42, 42, "42"},
      {"-7", -7, -7, ""},
      {R"("42")", 0, 42, "42"},
      {R"("-42")", 0, -42, ""},
      {R"("4x")", 0, std::nullopt, ""},
      {R"("")", 0, std::nullopt, ""},
      {"1.5", 0, std::nullopt, ""},
      {"1e3", 0, std::nullopt, ""},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807, "9223372036854775807"},
      {"9223372036854775808", 0, std::nullopt, "9223372036854775808"},
      {R"("1234567890123456789")", 0, std::nullopt, "1234567890123456789"},
      {"null", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.value);
    EXPECT_EQ(Json_integer_or_zero(v), c.or_zero) << c.value;
    EXPECT_EQ(Json_integer_or_digits(v), c.or_digits) << c.value;
    EXPECT_EQ(Json_digits(v), c.digits) << c.value;
  }
  EXPECT_EQ(Json_number_truncated(json::parse("-2.9")), -2);
  EXPECT_EQ(Json_number_truncated(json::parse("1e30")), INT64_MAX);
  EXPECT_EQ(Json_number_truncated(json::parse("-1e30")), INT64_MIN);
}

}  // namespace
