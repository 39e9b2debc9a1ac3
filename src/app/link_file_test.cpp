#include "app/link_file.hpp"

#include <gtest/gtest.h>

TEST(LinksInFile, OneLinkPerLineCommentsAndBlanksIgnoredOthersNamed) {
  const std::string text =
      "\xEF\xBB\xBF# my accounts\r\n"
      "https://h/mp/profile_ext?action=home&__biz=A#wechat_redirect\r\n"
      "\n"
      "   \t\n"
      "  http://h/s/AbCdEf  \n"
      "\"https://h/s?__biz=B&mid=1&idx=2&sn=S\"\n"
      "not a link\n"
      "https://example.com/page\n"
      "   # indented comment\n"
      "https://h/s/last";
  std::vector<std::string> bad;
  const auto links = Links_in_file(text, bad);
  EXPECT_EQ(links, (std::vector<std::string>{"https://h/mp/profile_ext?action=home&__biz=A#wechat_redirect",
                                             "https://h/s/AbCdEf", "https://h/s?__biz=B&mid=1&idx=2&sn=S",
                                             "https://h/s/last"}));
  EXPECT_EQ(bad, (std::vector<std::string>{"第 7 行", "第 8 行"}));
  bad.clear();
  EXPECT_TRUE(Links_in_file("", bad).empty());
  EXPECT_TRUE(bad.empty());
}
