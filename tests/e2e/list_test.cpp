// The walk through the article list, end to end.
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using ListTest = BrenvaleTest;

const std::string kHint = "\n收集完毕,在命令行中添加 -off %s 可以从（接近）当前位置处继续下载\n\n";

std::string hint(long long offset) {
  std::string h = kHint;
  return h.replace(h.find("%s"), 2, std::to_string(offset));
}

std::string progress(std::size_t collected, long long offset) {
  return "正在收集文章，已收集" + std::to_string(collected) + "篇，偏移量" + std::to_string(offset) + "\r";
}

// n messages of one original article each, with unreachable addresses:
// these tests stop at the list.
json messages(int n, int first_mid) {
  json m = json::array();
  for (int i = 0; i < n; ++i)
    m.push_back(list_message("http://127.0.0.1:1/s?__biz=B&amp;mid=" + std::to_string(first_mid + i) +
                                 "&amp;idx=1&amp;sn=x",
                             "t" + std::to_string(first_mid + i)));
  return m;
}

std::vector<std::string> offsets_requested(const platform::Server& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests_to("/mp/profile_ext"))
    if (r.query.count("offset")) out.push_back(r.query.at("offset"));
  return out;
}

TEST_F(ListTest, WalksFromOffsetByNextOffsetUntilTheLastPage) {
  serve_list_pages({{"7", list_page(json::array(), 17, 1)},
                    {"17", list_page(json::array(), 20.7, 1)},
                    {"20", list_page(json::array(), 23, 0)}});
  RunResult r = run({"-n", "5", "-off", "7", history_url()});
  EXPECT_EQ(offsets_requested(server), (std::vector<std::string>{"7", "17", "20"}));
  const std::string tail = progress(0, 17) + progress(0, 20) + progress(0, 23) + hint(23) + counts_line(0, 0, 0) + "下载完毕\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ListTest, CountIsComparedOnlyBeforeEachPage) {
  // -n 3 and a first page with 12 articles: one page, all 12 kept; the
  // downloads then stop at 3 (they fail here: the addresses are unreachable).
  serve_list_pages({{"0", list_page(messages(12, 100), 12, 1)}, {"12", list_page(messages(3, 200), 15, 0)}});
  RunResult r = run({"-n", "3", history_url()});
  EXPECT_EQ(offsets_requested(server), (std::vector<std::string>{"0"}));
  EXPECT_NE(r.out.find(progress(12, 12) + hint(12)), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.err, "下载失败"), 3) << r.err;

  // -n 0: no list request at all; the hint shows -off.
  server.clear();
  RunResult zero = run({"-n", "0", "-off", "40", history_url()});
  EXPECT_TRUE(offsets_requested(server).empty());
  EXPECT_EQ(zero.out.find("正在收集文章"), std::string::npos);
  EXPECT_NE(zero.out.find(hint(40) + counts_line(0, 0, 0) + "下载完毕\n"), std::string::npos) << zero.out;
  EXPECT_EQ(zero.exit_code, 0);
}

TEST_F(ListTest, PlatformErrorEndsTheWalkKeepsWhatCameAndExitsOne) {
  // Page 0 is fine, page 10 is the expired-link answer.
  serve_list_pages({{"0", list_page(messages(2, 100), 10, 1)},
                    {"10", R"({"ret":-3,"errmsg":"no session","cookie_count":1})"}});
  RunResult r = run({"-O", history_url()});
  EXPECT_EQ(offsets_requested(server), (std::vector<std::string>{"0", "10"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(progress(2, 10) + hint(10)), std::string::npos) << r.out;
  const auto err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_NE(err[0].find("ret=-3"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("no session"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("再次运行时加上 -u，会自动从这里继续"), std::string::npos) << err[0];
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  // The two articles listed before the error still go on to download.
  EXPECT_EQ(count_of(r.err, "下载失败"), 2) << r.err;
  EXPECT_EQ(count_of(r.out, "下载完毕\n"), 1);
}

TEST_F(ListTest, OffsetThatDoesNotMoveEndsTheWalk) {
  serve_list_pages({{"0", list_page(json::array(), 10, 1)}, {"10", list_page(json::array(), 10, 1)}});
  RunResult r = run({history_url()});
  EXPECT_EQ(offsets_requested(server), (std::vector<std::string>{"0", "10"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("没有前进"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(hint(10)), std::string::npos);
}

TEST_F(ListTest, ListRequestWithoutAnswerEndsTheWalk) {
  serve_profile(history_page({}, "T"), [](const platform::Recorded&) {
    platform::Reply rep;
    rep.body = list_page(json::array(), 10, 1);
    rep.cut_after = 0;  // the connection drops before a byte of the body
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("文章列表获取失败"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(hint(0)), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e
