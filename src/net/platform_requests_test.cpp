#include "net/platform_requests.hpp"

#include <gtest/gtest.h>

namespace {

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
