#include "net/platform_refusals.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlatformRefusals, EachAnswerMeansTheSameForBothListsUnlessItCannot) {
  const struct {
    std::int64_t ret;
    const char* errmsg;
    Refusal refusal;
    const char* history;  // the start of what the history's refusal says
    const char* album;    // the same for an album's
  } cases[] = {
      {-6, "", Refusal::Limited, "平台正在限制请求", "平台正在限制请求"},
      {200013, "freq control", Refusal::Limited, "平台正在限制请求", "平台正在限制请求"},
      {-1, "freq control", Refusal::Limited, "平台正在限制请求", "平台正在限制请求"},
      // An album link carries no session to expire.
      {-3, "no session", Refusal::Expired, "链接已过期", "请稍后再运行"},
      {0, "no session", Refusal::Expired, "链接已过期", "请稍后再运行"},
      // Only an album link names something the platform may not know.
      {-2, "invalid args", Refusal::Unknown_album, "链接可能已过期", "平台不认这个合集链接"},
      {-1, "system error", Refusal::None, "链接可能已过期", "请稍后再运行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ret);
    EXPECT_EQ(Refusal_of(c.ret, c.errmsg), c.refusal);
    EXPECT_EQ(Refusal_advice(c.refusal, Refused_list::History).rfind(c.history, 0), 0u)
        << Refusal_advice(c.refusal, Refused_list::History);
    EXPECT_EQ(Refusal_advice(c.refusal, Refused_list::Album).rfind(c.album, 0), 0u)
        << Refusal_advice(c.refusal, Refused_list::Album);
  }
  // The limit is one sentence, word for word, whichever list met it.
  EXPECT_EQ(Refusal_advice(Refusal::Limited, Refused_list::History),
            Refusal_advice(Refusal::Limited, Refused_list::Album));
}

}  // namespace
