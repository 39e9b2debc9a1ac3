// The pace of article requests against a platform that limits it: refusals
// slow the run down instead of ending it, a platform that never accepts
// again stops it after the longest pause, and a platform without a limit
// sees the same requests as ever.
#include <set>
#include <string>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class PaceTest : public BrenvaleTest {
 protected:
  static platform::AccountOptions account() {
    platform::AccountOptions o;
    o.articles = 120;
    o.article_bytes = 3000;
    o.redirect_one = false;
    return o;
  }

  // Each article's page asked for, by mid/idx, with how often.
  std::map<std::string, int> pages_asked() const {
    std::map<std::string, int> out;
    for (const auto& q : server.requests_to("/s")) ++out[q.query.at("mid") + "/" + q.query.at("idx")];
    return out;
  }
};

TEST_F(PaceTest, ALimitedPlatformIsArchivedWholeInOneRunThatSlowsDown) {
  platform::AccountOptions o = account();
  // Ten article pages a second, five at once: well below what even a slow
  // build on a busy machine asks for, ten at a time. Three refusals within
  // a second close the platform for 0.3 s, comments included (429).
  o.limit_rate = 10;
  o.limit_burst = 5;
  o.penalty_after = 3;
  o.penalty_window = 1000ms;
  o.penalty_for = 300ms;
  platform::install_account(server, o);
  RunResult r = run({"-O", platform::history_link(server)}, {{"BRENVALE_PACE_SCALE", "0.1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(counts_line(120, 0, 0) + "下载完毕\n"), std::string::npos) << r.out;
  // Each article saved once, in one whole entry. (An article whose comments
  // were refused is asked for again whole: its progress line comes again.)
  EXPECT_GE(count_of(r.out, "正在下载（"), 120) << r.out;
  EXPECT_EQ(whole_in_record(dir), 120u);
  std::size_t pages = 0;
  for (const auto& f : files_in(dir)) pages += f.size() > 5 && f.substr(f.size() - 5) == ".html" && f != "index.html";
  EXPECT_EQ(pages, 120u);
  const auto asked = pages_asked();
  EXPECT_EQ(asked.size(), 120u);
  // The platform refused, and the run paused (0.5 s the first time) and went on.
  const int refusals = platform::limit_refusals(server);
  EXPECT_GT(refusals, 0);
  EXPECT_NE(r.err.find("平台要求验证：暂停 0.5 秒，之后放慢继续"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("最终节奏：约每 "), std::string::npos) << r.err;
  // Nothing on stderr says a loss.
  EXPECT_TRUE(losses(r.err).empty()) << r.err;
}

TEST_F(PaceTest, APlatformThatNeverAcceptsAgainStopsTheRunAfterTheLongestPause) {
  platform::AccountOptions o = account();
  // Ten pages at once and one a second after them (a pace any build
  // passes), then closed for an hour from the first refusal on.
  o.limit_rate = 1;
  o.limit_burst = 10;
  o.penalty_after = 1;
  o.penalty_for = std::chrono::hours(1);
  o.latency = 10ms;
  platform::install_account(server, o);
  RunResult r = run({"-O", platform::history_link(server)});
  EXPECT_EQ(r.exit_code, 1);
  // The pauses of the test setting (a thousandth), the last the longest.
  std::size_t at = 0;
  for (const char* pause : {"0.005", "0.015", "0.045", "0.135", "0.405", "0.9"}) {
    at = r.err.find(std::string("：暂停 ") + pause + " 秒，之后放慢继续", at);
    EXPECT_NE(at, std::string::npos) << pause << "\n" << r.err;
  }
  EXPECT_EQ(count_of(r.err, "，之后放慢继续"), 6) << r.err;
  const auto asked = pages_asked();
  EXPECT_NE(r.err.find("，为免限制加重，已停止开始新的下载，" + std::to_string(120 - asked.size()) +
                       " 篇未请求；过一段时间后加上 -u 再运行，会从这里继续"),
            std::string::npos)
      << r.err;
  // The pages accepted before the platform closed are saved, unless their
  // comments came after it and were refused: those wait for -u too.
  const std::size_t saved = whole_in_record(dir);
  EXPECT_GE(saved, 1u);
  EXPECT_LE(saved, 12u);
  EXPECT_NE(r.out.find(counts_line(int(saved), 0, int(120 - saved))), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("最终节奏"), std::string::npos) << r.err;

  // Later, with -u, the rest, each asked for once.
  platform::install_account(server, account());
  server.clear();
  RunResult later = run({"-O", "-u", platform::history_link(server)});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(server.requests_to("/s").size(), 120 - saved);
  EXPECT_EQ(whole_in_record(dir), 120u);
}

TEST_F(PaceTest, WithoutALimitTheRequestsAreAsEver) {
  platform::AccountOptions o = account();
  // Slow answers, so that the ten downloads overlap even on a slow machine.
  o.latency = 200ms;
  platform::install_account(server, o);
  RunResult r = run({"-O", platform::history_link(server)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Every page and every comment thread once, ten at a time.
  for (const auto& [key, n] : pages_asked()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(pages_asked().size(), 120u);
  std::map<std::string, int> comments;
  for (const auto& q : server.requests_to("/mp/appmsg_comment")) ++comments[q.query.at("comment_id")];
  for (const auto& [id, n] : comments) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(server.max_in_flight("/s"), 10);
}

TEST_F(PaceTest, WaitAutoStartsAtTheSafePaceAndRisesFromIt) {
  platform::AccountOptions o = account();
  o.articles = 40;
  platform::install_account(server, o);
  // The safe pace of one page every 5 s, scaled to one every 0.5 s.
  RunResult r = run({"-O", "-wait", "auto", platform::history_link(server)}, {{"BRENVALE_PACE_SCALE", "0.1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n请求间隔：自动，从每5秒一篇开始，按平台的回答调整\n"), std::string::npos) << r.out;
  auto reqs = server.requests_to("/s");
  ASSERT_EQ(reqs.size(), 40u);
  std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // The first two gaps are drawn about 0.5 s and 0.42 s long (a fifth
  // shorter after each accepted answer). The platform sees the first request
  // late by its connection's set-up, which on a busy machine takes tens of
  // milliseconds, hence the wide margin; ten at once would be under 0.1 s.
  EXPECT_GE(reqs[2].at - reqs[0].at, 600ms);
  // It rose: the last gaps are far shorter than the first, however slow the
  // machine is to take them.
  EXPECT_LT((reqs[39].at - reqs[34].at) / 5, (reqs[1].at - reqs[0].at) / 2);
  EXPECT_NE(r.err.find("最终节奏：约每 "), std::string::npos) << r.err;
  EXPECT_TRUE(losses(r.err).empty()) << r.err;
}

TEST_F(PaceTest, CtrlCEndsALongPauseAtOnce) {
  if (under_wine()) GTEST_SKIP() << "a POSIX signal";
  platform::AccountOptions o = account();
  o.article_requests_allowed = 5;
  platform::install_account(server, o);
  RunOptions ro;
  ro.env = platform_env();
  // The first pause lasts 500 s.
  ro.env.push_back({"BRENVALE_PACE_SCALE", "100"});
  ro.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  ro.cwd = dir.string();
  ro.timeout = 60s;
  Spawned p(BRENVALE_BINARY, {"-O", platform::history_link(server)}, ro);
  ASSERT_TRUE(p.wait_for_output("正在下载（", 30s)) << p.output();
  std::this_thread::sleep_for(1s);  // the refusals arrive, the pause begins
  p.signal(SIGINT);
  RunResult r = p.finish();
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  EXPECT_NE(r.err.find("暂停 500 秒"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(counts_line(5, 0, 0)), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e
