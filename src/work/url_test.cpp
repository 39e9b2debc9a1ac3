#include "work/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ArticleKey, AccountMessageAndPositionElseTheAddress) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://mp.weixin.qq.com/s?__biz=MzA5==&mid=2650&idx=2&sn=abc&chksm=1#rd", "MzA5==/2650/2"},
      {"https://h/s?sn=x&idx=1&mid=7&__biz=B", "B/7/1"},
      {"https://h/s?__biz=B&mid=7&sn=x", "https://h/s?__biz=B&mid=7&sn=x"},
      {"https://h/s/AbCdEf", "https://h/s/AbCdEf"},
      {"https://h/s?x__biz=B&mid=7&idx=1", "https://h/s?x__biz=B&mid=7&idx=1"},
      {"https://h/s?__biz=B&mid=7&idx=1#idx=9", "B/7/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Article_key(c.url), c.want) << c.url;
}

}  // namespace
