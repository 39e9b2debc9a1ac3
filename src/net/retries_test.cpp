#include "net/retries.hpp"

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
      {"gzip stream that does not end", cut, true, true},
      {"gzip that unpacks past the limit", cut, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Worth_retrying(c.response, c.transport_transient), c.want) << c.name;
}

TEST(RetryAfter, AsAskedUpToTheLimit) {
  const struct {
    std::optional<long long> asked;
    std::optional<long long> want;
  } cases[] = {{std::nullopt, std::nullopt}, {5, 5}, {60, 60}, {61, 60}, {999999999, 60}};
  for (const auto& c : cases) {
    Response r = answered(503);
    if (c.asked) r.retry_after = std::chrono::seconds(*c.asked);
    const auto got = Retry_after(r);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

}  // namespace
