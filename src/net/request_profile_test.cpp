#include "net/request_profile.hpp"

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

TEST(MakeMediaRequest, RefererAndBrowserAgentAndNothingOfThePlatform) {
  const Request r = Make_media_request("https://mpvideo.qpic.cn/a.mp4?dis_k=1");
  EXPECT_EQ(r.url, "https://mpvideo.qpic.cn/a.mp4?dis_k=1");
  bool referer = false, agent = false;
  for (const auto& line : r.headers) {
    EXPECT_NE(line.rfind("Authority:", 0), 0u) << line;
    EXPECT_NE(line.rfind("Cookie:", 0), 0u) << line;
    referer |= line == "Referer: https://mp.weixin.qq.com/";
    agent |= line.rfind("User-Agent: Mozilla/5.0 ", 0) == 0;
  }
  EXPECT_TRUE(referer);
  EXPECT_TRUE(agent);
}

}  // namespace
