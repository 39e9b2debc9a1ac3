// Walks that ask the platform for what the archive needs and no more: the
// weekly update, walks cut short and resumed over several -u runs, missing
// files fetched again, refusals explained, the stop on repeated
// verification pages, and -wait.
#include <map>
#include <set>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class WalkTest : public BrenvaleTest {
 protected:
  // 150 articles, three a message, ten messages a list page: five pages.
  platform::AccountOptions account(int unpublished = 0) const {
    platform::AccountOptions o;
    o.articles = 150;
    o.per_message = 3;
    o.page_size = 10;
    o.article_bytes = 3000;
    o.non_original_every = 0;
    o.redirect_one = false;
    o.gzip_some = false;
    o.unpublished = unpublished;
    return o;
  }

  RunResult update(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-u"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(platform::history_link(server));
    return run(args);
  }

  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests_to("/mp/profile_ext")) n += r.query.at("action") == "getmsg";
    return n;
  }

  // sn of every article page asked for, in arrival order.
  std::vector<std::string> articles_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("/s")) out.push_back(r.query.at("sn"));
    return out;
  }
};

TEST_F(WalkTest, AWeeklyUpdateAsksForTheNewPagesAndArticlesOnly) {
  platform::install_account(server, account(2));
  RunResult first = update();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(list_requests(), 5u);  // 48 messages: every page, once
  EXPECT_EQ(whole_in_record(dir), 144u);

  // Two messages (six articles) published since, at the top.
  platform::install_account(server, account(0));
  server.clear();
  RunResult weekly = update();
  EXPECT_EQ(weekly.exit_code, 0) << weekly.err;
  EXPECT_EQ(weekly.err, "");
  // The history page, the first list page (new and known messages), the
  // second (all known): then no more.
  EXPECT_EQ(server.requests_to("/mp/profile_ext").size(), 3u);
  EXPECT_EQ(list_requests(), 2u);
  const auto all = platform::account_articles(account(0));
  std::set<std::string> newest;
  for (int n = 0; n < 6; ++n) newest.insert(all[std::size_t(n)].sn);
  const auto asked = articles_asked();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), newest);
  EXPECT_EQ(asked.size(), 6u);
  EXPECT_NE(weekly.out.find(counts_line(6, 54, 0)), std::string::npos) << weekly.out;
  EXPECT_EQ(whole_in_record(dir), 150u);

  // A file deleted by hand comes back, still without a full walk.
  const json record = read_record(dir);
  const std::string lost = record.at("articles").at(140).at("file");
  fs::remove(dir / fs::u8path(lost));
  server.clear();
  RunResult again = update();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(articles_asked().size(), 1u);
  EXPECT_TRUE(fs::exists(dir / fs::u8path(lost)));
}

TEST_F(WalkTest, AWalkCutShortGoesOnByItselfOverSeveralRuns) {
  const struct {
    std::string name;
    int refusal;                 // the platform's refusal after two list pages; 0: -n stops the walk
    std::string said;
  } cases[] = {
      {"an expired link", -3, "链接已过期"},
      {"a blocked history", -6, "平台正在限制请求"},
      {"-n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    // First run: two list pages, then the platform refuses (or -n 60 is met).
    platform::AccountOptions o = account(3);
    if (c.refusal != 0) {
      o.list_requests_allowed = 2;
      o.list_refusal = c.refusal;
    }
    platform::install_account(server, o);
    server.clear();
    RunResult first = c.refusal != 0 ? update() : update({"-n", "60"});
    EXPECT_EQ(first.exit_code, c.refusal != 0 ? 1 : 0) << first.err;
    if (c.refusal != 0) {
      EXPECT_EQ(lines_of(first.err).size(), 1u) << first.err;
      EXPECT_NE(first.err.find(c.said), std::string::npos) << first.err;
    }
    EXPECT_EQ(whole_in_record(dir), 60u);
    std::vector<std::string> asked = articles_asked();

    // Second run with a fresh link: one message more at the top, and the
    // platform again stops after three pages.
    o = account(2);
    o.list_requests_allowed = c.refusal != 0 ? 3 : -1;
    o.list_refusal = c.refusal != 0 ? c.refusal : -3;
    platform::install_account(server, o);
    server.clear();
    RunResult second = c.refusal != 0 ? update() : update({"-n", "61"});
    EXPECT_EQ(second.exit_code, c.refusal != 0 ? 1 : 0) << second.err;
    // The new message at the top, the known page, then on from where the
    // first run stopped: pages at offsets 0, 10 and 21.
    std::vector<std::string> offsets;
    for (const auto& r : server.requests_to("/mp/profile_ext"))
      if (r.query.at("action") == "getmsg") offsets.push_back(r.query.at("offset"));
    if (c.refusal != 0) {
      EXPECT_EQ(offsets, (std::vector<std::string>{"0", "10", "21", "31"}));
    } else {
      EXPECT_EQ(offsets, (std::vector<std::string>{"0", "10", "21"}));
    }
    for (const auto& sn : articles_asked()) asked.push_back(sn);

    // Third run: nothing new; on to the end.
    platform::install_account(server, account(2));
    server.clear();
    RunResult third = update();
    EXPECT_EQ(third.exit_code, 0) << third.err;
    for (const auto& sn : articles_asked()) asked.push_back(sn);

    // Every published article saved, each asked for once.
    EXPECT_EQ(whole_in_record(dir), 144u);
    std::set<std::string> once(asked.begin(), asked.end());
    EXPECT_EQ(once.size(), asked.size());
    EXPECT_EQ(asked.size(), 144u);

    // And now the account is complete: the next update reads one page.
    server.clear();
    RunResult fourth = update();
    EXPECT_EQ(fourth.exit_code, 0) << fourth.err;
    EXPECT_EQ(list_requests(), 1u);
    EXPECT_TRUE(articles_asked().empty());
  }
}

// The newest article deleted by its author: the list no longer lists its
// message, and the newest article the last walk met is gone. The next one
// the record holds takes its place: an update still reads one list page,
// and one after a walk cut short still asks for every article once.
TEST_F(WalkTest, ADeletedNewestArticleLeavesUpdatesAtOnePage) {
  const struct {
    const char* walk;
    std::vector<std::string> first;  // the first run's options
    std::size_t pages;               // list pages the run after the deletion reads
  } cases[] = {
      {"a walk that reached the end", {}, 1},
      // Two pages walked; the rest, from the top, with nothing asked twice.
      {"a walk cut short by -n", {"-n", "60"}, 5},
  };
  const auto all = platform::account_articles(account(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walk);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    platform::install_account(server, account(0));
    server.clear();
    RunResult first = update(c.first);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::vector<std::string> asked = articles_asked();
    for (std::size_t run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      platform::install_account(server, account(1));  // the newest message gone
      server.clear();
      RunResult r = update();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(list_requests(), run == 0 ? c.pages : 1u);
      for (const auto& sn : articles_asked()) asked.push_back(sn);
    }
    // Every article asked for once: those of the deleted message only by
    // the first run.
    std::set<std::string> want;
    for (const auto& a : all) want.insert(a.sn);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), want);
    EXPECT_EQ(asked.size(), want.size());
  }
}

TEST_F(WalkTest, EachRefusalOfTheListIsExplained) {
  const struct {
    int code;
    std::string said;
  } cases[] = {
      {-3, "链接已过期，或不是这个公众号的链接：请在微信客户端重新打开该公众号的历史消息，复制新的链接再运行"},
      {-6, "平台正在限制请求（请求过于频繁）：请等几个小时再运行（若仍不行，等一天），不要连续反复运行"},
      {200013, "平台正在限制请求（请求过于频繁）"},
      {-1, "ret=-1 errmsg=unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    platform::AccountOptions o = account();
    o.list_requests_allowed = 0;
    o.list_refusal = c.code;
    platform::install_account(server, o);
    RunResult r = run({platform::history_link(server)});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // The record remembers the walk: -u goes on, no -off arithmetic.
    EXPECT_NE(r.err.find("再次运行时加上 -u，会自动从这里继续"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("-off"), std::string::npos) << r.err;
    // The resume hint stays as it is.
    EXPECT_NE(r.out.find("\n收集完毕,在命令行中添加 -off 0 可以从（接近）当前位置处继续下载\n\n"), std::string::npos)
        << r.out;
    // A walk started by -off is not remembered: -off says where to go on.
    RunResult from = run({"-off", "0", platform::history_link(server)});
    EXPECT_EQ(from.exit_code, 1);
    EXPECT_NE(from.err.find("加上 -off 0 可从这里继续"), std::string::npos) << from.err;
  }
}

// A link cut at an "&" (not quoted on the command line) lacks the session
// values: the refusal that follows is explained as that, with how to
// quote; a whole link's refusal keeps its own explanation.
TEST_F(WalkTest, AHistoryLinkCutShortIsNamedWhenThePlatformRefusesIt) {
  platform::AccountOptions o = account();
  o.list_requests_allowed = 0;  // the platform refuses every list page
  o.list_refusal = -3;
  platform::install_account(server, o);
  const std::string whole = platform::history_link(server);
  const struct {
    std::string name;
    std::string link;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  } cases[] = {
      // Cut at the first "&": no __biz either, so the history page is the
      // platform's "open it in WeChat" page, without a page token.
      {"cut at the first &", server.base() + "/mp/profile_ext?action=home",
       {"ret=-3 errmsg=no session，历史消息页面也没有给出 appmsg_token。",
        "这个历史消息链接不完整（缺少 key、uin、pass_ticket），很可能是没有放在英文双引号里，在第一个 & 处被命令行截断了",
        "cmd 中写 Brenvale \"https://" + server.host() + "/mp/profile_ext?action=home&__biz=…#wechat_redirect\"",
        "PowerShell 中写 .\\Brenvale \"https://" + server.host() + "/mp/profile_ext?action=home&__biz=…"},
       {"链接已过期"}},
      {"cut before its key", whole.substr(0, whole.find("&key=")),
       {"ret=-3 errmsg=no session。这个历史消息链接不完整（缺少 key、pass_ticket）", "PowerShell 中写"},
       {"链接已过期", "appmsg_token"}},
      {"whole", whole,
       {"ret=-3 errmsg=no session。链接已过期，或不是这个公众号的链接：请在微信客户端重新打开该公众号的历史消息"},
       {"不完整", "双引号"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.link.find("action=home"), std::string::npos);
    const RunResult r = run({c.link});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("文章列表获取失败（偏移量0）：平台返回错误：", 0), 0u) << r.err;
    for (const auto& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    for (const auto& s : c.not_said) EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    for (const auto& secret : platform::account_secrets(o)) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
  }
}

// Under the default (original articles only) the articles left out are
// counted once, on standard error, without changing the exit status.
TEST_F(WalkTest, TheDefaultSaysOnceHowManyNonOriginalArticlesItLeftOut) {
  // The demo's account: 36 articles, three a message, four messages a page,
  // every fourth article not original.
  platform::AccountOptions demo;
  demo.articles = 36;
  demo.per_message = 3;
  demo.page_size = 4;
  demo.article_bytes = 3000;
  int left_out = 0;
  for (const auto& a : platform::account_articles(demo)) left_out += !a.original;
  ASSERT_EQ(left_out, 9);
  platform::AccountOptions all_original = demo;
  all_original.non_original_every = 0;
  const std::string said = "默认只下载原创文章：收集到的文章列表中另有 9 篇非原创文章没有下载，加上 -O 可一并下载\n";
  const struct {
    std::string name;
    const platform::AccountOptions& account;
    std::vector<std::string> args;
    int saved;
    std::string err;
  } cases[] = {
      {"the default", demo, {}, 27, said},
      {"-o", demo, {"-o"}, 27, said},
      {"-O", demo, {"-O"}, 36, ""},
      {"-o, then -O", demo, {"-o", "-O"}, 36, ""},
      {"nothing left out", all_original, {}, 36, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    platform::install_account(server, c.account);
    std::vector<std::string> args = c.args;
    args.push_back(platform::history_link(server));
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(counts_line(c.saved, 0, 0)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("非原创"), std::string::npos) << r.out;
    EXPECT_EQ(article_files(dir).size(), std::size_t(c.saved));
  }
}

TEST_F(WalkTest, RepeatedVerificationPagesStopNewDownloads) {
  platform::AccountOptions o = account();
  o.article_requests_allowed = 20;
  o.latency = 20ms;
  platform::install_account(server, o);
  RunResult r = run({platform::history_link(server)});
  EXPECT_EQ(r.exit_code, 1);
  const auto requests = server.requests_to("/s");
  std::set<std::string> articles_asked;
  for (const auto& q : requests) articles_asked.insert(q.query.at("mid") + "/" + q.query.at("idx"));
  const std::size_t refused = articles_asked.size() - 20;
  // Twenty pages, then the verification pages of the downloads under way
  // (ten at a time), then one request after each of the six pauses.
  EXPECT_GE(refused, 1u);
  EXPECT_LE(requests.size(), 20u + 10 + 6);
  for (const char* pause : {"暂停 0.005 秒", "暂停 0.015 秒", "暂停 0.045 秒", "暂停 0.135 秒", "暂停 0.405 秒", "暂停 0.9 秒"})
    EXPECT_EQ(count_of(r.err, std::string("平台要求验证：") + pause + "，之后放慢继续"), 1) << pause << r.err;
  // The refusals since the last accepted answer: the six after the pauses
  // and those of the downloads under way that came after the last accepted
  // (none when an accepted answer of a request under way came last, as it
  // may on a busy machine).
  const std::size_t said_at = r.err.find("平台连续 ");
  ASSERT_NE(said_at, std::string::npos) << r.err;
  const int in_a_row = std::stoi(r.err.substr(said_at + std::string("平台连续 ").size()));
  EXPECT_GE(in_a_row, 6) << r.err;
  EXPECT_LE(in_a_row, int(requests.size()) - 20) << r.err;
  EXPECT_NE(r.err.find(std::to_string(150 - articles_asked.size()) + " 篇未请求"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("失败" + std::to_string(150 - 20) + "篇"), std::string::npos) << r.out;
  // Each refused article said once, when the run gave up on it.
  EXPECT_EQ(count_of(r.err, "返回的是平台的验证页面"), int(refused)) << r.err;
  EXPECT_EQ(r.err.find("最终节奏"), std::string::npos) << r.err;

  // Later, with -u, the rest.
  platform::install_account(server, account());
  server.clear();
  RunResult later = update();
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(server.requests_to("/s").size(), 130u);
  EXPECT_EQ(whole_in_record(dir), 150u);
}

TEST_F(WalkTest, WaitSpacesArticleRequests) {
  platform::AccountOptions o = account();
  o.articles = 9;
  platform::install_account(server, o);
  RunResult r = run({"-wait", "0.3", platform::history_link(server)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n请求间隔：文章请求之间平均间隔0.3秒\n"), std::string::npos) << r.out;
  const auto reqs = server.requests_to("/s");
  ASSERT_EQ(reqs.size(), 9u);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& q : reqs) at.push_back(q.at);
  std::sort(at.begin(), at.end());
  // Each gap is drawn between 0.15 and 0.45 s; the request reaches the
  // platform a little after it starts, so the lower bound gets a margin.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 120ms) << i;
  EXPECT_GE(at.back() - at.front(), 8 * 130ms);
}

}  // namespace
}  // namespace e2e
