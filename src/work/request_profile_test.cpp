#include "work/request_profile.hpp"

#include <gtest/gtest.h>

namespace {

Response answered(long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.received = true;
  r.complete = true;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(WorthRetrying, TransientFailuresOnly) {
  Response none;  // nothing came back
  Response cut = answered(200);
  cut.complete = false;
  const struct {
    const char* name;
    Response response;
    bool transport_transient;
    bool want;
  } cases[] = {
      {"200", answered(200), false, false},
      {"204", answered(204), false, false},
      {"301 that arrived as the page", answered(301), false, false},
      {"400", answered(400), false, false},
      {"403", answered(403), false, false},
      {"404", answered(404), false, false},
      {"429", answered(429), false, true},
      {"500", answered(500), false, true},
      {"503", answered(503), false, true},
      {"599", answered(599), false, true},
      {"no answer: reset or refused", none, true, true},
      {"no answer: certificate or too many redirects", none, false, false},
      {"body cut short", cut, true, true},
      {"gzip stream that does not end", cut, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Worth_retrying(c.response, c.transport_transient), c.want) << c.name;
}

TEST(RetryAfter, SecondsUpToTheLimit) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<long long> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Retry-After", "5"}}, 5},
      {{{"retry-after", "0"}}, 0},
      {{{"Retry-After", "60"}}, 60},
      {{{"Retry-After", "61"}}, 60},
      {{{"Retry-After", "999999999"}}, 60},
      {{{"Retry-After", "9999999999999"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{{"Retry-After", "3"}, {"Retry-After", "7"}}, 7},
  };
  for (const auto& c : cases) {
    const auto got = Retry_after(answered(503, c.headers));
    const std::string where = ::testing::PrintToString(c.headers);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << where;
    }
  }
}

}  // namespace
