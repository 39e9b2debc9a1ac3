#include "base/text.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(DateText, ChinaStandardTime) {
  const struct {
    std::int64_t ms;
    const char* suffix;
    const char* text;
  } cases[] = {
      {0, "", ""},
      {1600000000000, " (2020-09-13)", "2020-09-13 20:26"},
      {1699977599000, " (2023-11-14)", "2023-11-14 23:59"},  // 15:59:59 UTC
      {1699977600000, " (2023-11-15)", "2023-11-15 00:00"},
      {951753600000, " (2000-02-29)", "2000-02-29 00:00"},
      {-28800000, " (1970-01-01)", "1970-01-01 00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date_suffix(c.ms), c.suffix) << c.ms;
    EXPECT_EQ(Date_time_text(c.ms), c.text) << c.ms;
  }
}

TEST(DecodeEntities, NamedAndNumericOnesOthersKept) {
  EXPECT_EQ(Decode_entities("&quot;a&quot; &lt;b&gt; &amp;amp; &#20013;&#x6587; &#0; &#xD800; &bogus; & &#12"),
            "\"a\" <b> &amp; 中文 &#0; &#xD800; &bogus; & &#12");
}

TEST(ChinaTimeIso, SecondsInChinaStandardTimeWithinTheYearsOneTo9999) {
  const struct {
    std::int64_t ms;
    const char* iso;
  } cases[] = {
      {0, ""},
      {1714492800000, "2024-05-01T00:00:00+08:00"},
      {1714492799999, "2024-04-30T23:59:59+08:00"},
      {1, "1970-01-01T08:00:00+08:00"},
      {-1, "1970-01-01T07:59:59+08:00"},
      {951782400000, "2000-02-29T08:00:00+08:00"},
      {253402271999000, "9999-12-31T23:59:59+08:00"},
      {253402272000000, ""},
      {INT64_MIN, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(China_time_iso(c.ms), c.iso) << c.ms;
}

}  // namespace
