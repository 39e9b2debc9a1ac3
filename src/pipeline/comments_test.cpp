#include "pipeline/comments.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlanComments, ThreadIdAndWhoseThread) {
  const struct {
    const char* page;
    const char* id;  // "" = no thread named
  } ids[] = {
      {"var comment_id = \"0\" || \"0\" * 1;", ""},
      {"var comment_id = \"0\";\nvar comment_id = \"1234567890\";", "1234567890"},
      {"var comment_id = \"0123\";", ""},
      {"var comment_id = \"0123\"; var comment_id = \"9\";", "9"},
      {"var comment_id = \"12a\";", ""},
      {"var comment_id = \"\";", ""},
      {"var comment_id = 123;", ""},
  };
  for (const auto& c : ids) {
    Article article;
    article.Url = "https://h/s?__biz=B&mid=M&idx=I&sn=S";
    const Comment_plan plan = Plan_comments(c.page, article);
    EXPECT_EQ(article.Comment_id, c.id) << c.page;
    EXPECT_EQ(plan.run, *c.id != 0) << c.page;
  }
  const struct {
    const char* url;
    bool run;
    const char *biz, *mid, *idx;
  } urls[] = {
      {"https://h/s?__biz=B==&mid=2650&idx=1&sn=abc&chksm=1", true, "B==", "2650", "1"},
      {"https://h/s?__biz=B&mid=M1&x=1&mid=M2&idx=I&sn=S", true, "B&mid=M1&x=1", "M2", "I"},
      {"https://h/s?__biz=B&mid=M&idx=I", false, "", "", ""},
      {"https://h/s?__biz=B&idx=I&mid=M&sn=S", false, "", "", ""},
  };
  for (const auto& c : urls) {
    Article article;
    article.Url = c.url;
    const std::string page = std::string("var comment_id = \"42\";") + std::string(kToastMarker);
    const Comment_plan plan = Plan_comments(page, article);
    EXPECT_EQ(plan.run, c.run) << c.url;
    EXPECT_EQ(plan.biz, c.biz);
    EXPECT_EQ(plan.mid, c.mid);
    EXPECT_EQ(plan.idx, c.idx);
    EXPECT_EQ(plan.at, c.run ? std::size_t(22) : std::string_view::npos) << c.url;
  }
}

TEST(CommentUrl, EighteenParametersInOrderUnescaped) {
  EXPECT_EQ(Comment_url("MzA5==", "2650", "1", "98765", "tok&en"),
            "https://mp.weixin.qq.com/mp/appmsg_comment?action=getcomment&scene=0&appmsgid=2650"
            "&idx=1&comment_id=98765&offset=0&limit=100&send_time=&uin=777&key=777&pass_ticket="
            "&wxtoken=777&devicetype=android-28&clientversion=27001543&__biz=MzA5==&appmsg_token=tok&en"
            "&x5=0&f=json");
  EXPECT_NE(Comment_url("b", "m", "i", "c", "").find("&appmsg_token=&x5=0"), std::string::npos);
}

TEST(CookieHeader, StandardCookieValueRules) {
  const struct {
    CookieMap cookies;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"a", "1"}}, "a=1"},
      {{{"a", "1"}, {"b", "2"}}, "a=1; b=2"},
      {{{"a", "x y"}}, "a=\"x y\""},
      {{{"a", "x,y"}}, "a=\"x,y\""},
      {{{"sid", "abc; Secure"}}, "sid=\"abc Secure\""},
      {{{"a", "q\"u\\o;t"}}, "a=quot"},
      {{{"a", "é\x01\x7f\tz"}}, "a=z"},
      {{{"a", ""}}, "a="},
      {{{"x\r\nInjected: 1", "v"}}, "xInjected: 1=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cookie_header_value(c.cookies), c.want);
}

}  // namespace
