// -capture end to end: the client (curl through the proxy, trusting the
// capture's CA file) asks for an account's history with its session values;
// the program takes the link from that request and archives the account.
// Another host's CONNECT is tunnelled untouched; the wait is bounded; a
// taken port, Ctrl+C and an expired link each end or go on as said.
#include <csignal>
#include <regex>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The session values of platform::history_link.
constexpr const char* kSecrets[] = {"SECRETKEY7c1e5a9d3b", "SECRETPASS4f8b2d6a0c", "MTIzNDU2"};

class CaptureTest : public BrenvaleTest {
 protected:
  platform::AccountOptions account() const {
    platform::AccountOptions o;
    o.articles = 30;
    o.per_message = 3;
    o.page_size = 3;
    o.article_bytes = 2000;
    o.non_original_every = 0;
    o.redirect_one = false;
    return o;
  }

  RunOptions options(const std::string& wait_s = "60") const {
    RunOptions o;
    o.env = platform_env();
    o.env.push_back({"BRENVALE_CAPTURE_WAIT_S", wait_s});
    o.env.push_back({"TMPDIR", dir.string()});
    o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    o.cwd = dir.string();
    o.timeout = 120s;
    return o;
  }

  // The port and the CA file the program's lines name (under wine, the
  // file as this system names it).
  static std::pair<std::string, std::string> port_and_ca(const std::string& out) {
    std::smatch m, c;
    std::regex_search(out, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    std::regex_search(out, c, std::regex("运行结束时删除）：([^，]+)，"));
    std::string ca = c.size() > 1 ? c[1].str() : "";
    if (under_wine() && !ca.empty()) {
      ca = run_program(program_under_test().exe, {"winepath", "-u", ca}).out;
      while (!ca.empty() && (ca.back() == '\n' || ca.back() == '\r')) ca.pop_back();
    }
    return {m.size() > 1 ? m[1].str() : "", ca};
  }

  // The lines the program wrote on standard error. Under wine on a loaded
  // machine, wine's Schannel now and then writes a "GnuTLS error: ..." line
  // of its own for a handshake that the program's retry then carries.
  static std::vector<std::string> said_lines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(err))
      if (!(under_wine() && line.rfind("GnuTLS error:", 0) == 0)) out.push_back(line);
    return out;
  }

  // curl through the proxy, trusting `ca`; its stdout (the body) or "".
  static RunResult curl(const std::string& port, const std::string& ca, const std::string& url) {
    return run_program("curl", {"-sS", "--fail", "--proxy", "http://127.0.0.1:" + port, "--cacert", ca, url},
                       Env{{"no_proxy", ""}, {"NO_PROXY", ""}});
  }

  std::size_t homes() const {
    std::size_t n = 0;
    for (const auto& r : server.requests_to("/mp/profile_ext")) n += r.query.at("action") == "home";
    return n;
  }

  std::vector<std::string> list_offsets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("/mp/profile_ext"))
      if (r.query.at("action") == "getmsg") out.push_back(r.query.at("offset"));
    return out;
  }

  // A run that met its link expired once and went on with the next one:
  // exit 0, that one line, every article saved, the history asked for twice.
  void expect_carried_on_after_one_expiry(const RunResult& r) const {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(said_lines(r.err), std::vector<std::string>{"链接已过期：请在微信中再次打开该公众号的历史消息"}) << r.err;
    EXPECT_NE(r.out.find("已保存30篇，跳过0篇，失败0篇"), std::string::npos) << r.out;
    EXPECT_EQ(homes(), 2u);
  }

  // No file under the folder holds a session value of the link.
  void expect_no_secret_on_disk() const {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string text = read_file(e.path());
      for (const char* secret : {kSecrets[0], kSecrets[1]})
        EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << e.path();
    }
  }
};

TEST_F(CaptureTest, TakesTheLinkFromTheClientsRequestAndArchivesTheAccount) {
  platform::install_account(server, account());
  Spawned p(program_under_test().exe, program_under_test().with({"-capture", "-p", "out/"}), options());
  ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
  const auto [port, ca] = port_and_ca(p.output());
  ASSERT_FALSE(port.empty()) << p.output();
  ASSERT_TRUE(fs::exists(ca)) << p.output();

  // A program that is not the platform's host goes through untouched: the
  // other server's own certificate (by fingerprint), its bytes unchanged.
  platform::Server other;
  other.route("/plain", [](const platform::Recorded&) { return body_reply(std::string("bytes\0\x01\xff", 8)); });
  const std::string fingerprint_cmd =
      "openssl s_client -connect " + other.host() + " {} </dev/null 2>/dev/null | openssl x509 -noout "
      "-fingerprint -sha256";
  auto fingerprint = [&](const std::string& extra) {
    std::string cmd = fingerprint_cmd;
    cmd.replace(cmd.find("{}"), 2, extra);
    return run_program("sh", {"-c", cmd}, Env{}).out;
  };
  const std::string direct = fingerprint("");
  ASSERT_NE(direct.find("Fingerprint"), std::string::npos) << direct;
  EXPECT_EQ(fingerprint("-proxy 127.0.0.1:" + port), direct);
  RunResult tunnelled = curl(port, other.ca_file(), other.base() + "/plain");
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.err;
  EXPECT_EQ(tunnelled.out, std::string("bytes\0\x01\xff", 8));

  // The client opens the history: it gets the page, and the run goes on.
  RunResult client = curl(port, ca, platform::history_link(server));
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_NE(client.out.find("appmsg_token"), std::string::npos);
  RunResult r = p.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(said_lines(r.err).empty()) << r.err;
  EXPECT_NE(r.out.find("已保存30篇，跳过0篇，失败0篇"), std::string::npos) << r.out;
  EXPECT_EQ(homes(), 1u);  // passed on once, and not asked for again
  for (const char* secret : kSecrets)
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(fs::exists(ca));
  expect_no_secret_on_disk();
  EXPECT_EQ(read_record(dir / "out").at("articles").size(), 30u);
}

TEST_F(CaptureTest, AnExpiredLinkWaitsForAFreshOneOfTheSameAccount) {
  platform::AccountOptions o = account();
  o.list_requests_allowed = 2;  // then ret -3
  platform::install_account(server, o);
  Spawned p(program_under_test().exe, program_under_test().with({"-capture", "-p", "out/"}), options());
  ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
  const auto [port, ca] = port_and_ca(p.output());
  ASSERT_EQ(curl(port, ca, platform::history_link(server)).exit_code, 0);
  // The walk meets the refusal on its third page.
  for (int i = 0; i < 300 && list_offsets().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(list_offsets().size(), 3u);
  o.list_requests_allowed = -1;
  platform::install_account(server, o);
  // Another account's link is refused; the same account's carries on.
  std::string another = platform::history_link(server);
  another.replace(another.find(platform::kAccountBiz), platform::kAccountBiz.size(), "T3RoZXI=");
  ASSERT_EQ(curl(port, ca, another).exit_code, 0);
  ASSERT_EQ(curl(port, ca, platform::history_link(server)).exit_code, 0);
  RunResult r = p.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "链接已过期：请在微信中再次打开该公众号的历史消息"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "另一个公众号"), 1) << r.err;
  EXPECT_EQ(said_lines(r.err).size(), 2u) << r.err;
  EXPECT_NE(r.out.find("已保存30篇，跳过0篇，失败0篇"), std::string::npos) << r.out;
  // Every list page once over both links, but the refused one again.
  const auto offsets = list_offsets();
  EXPECT_EQ(offsets.size(), std::size_t(platform::account_messages(o) / o.page_size + 2)) << offsets.size();
  EXPECT_EQ(offsets[2], offsets[3]);
  std::set<std::string> asked;
  for (const auto& rq : server.requests_to("/s")) EXPECT_TRUE(asked.insert(rq.query.at("sn")).second);
  EXPECT_EQ(asked.size(), 30u);
  expect_no_secret_on_disk();
}

TEST_F(CaptureTest, AHistoryPageThatAsksForTheClientWaitsForAFreshLink) {
  platform::AccountOptions o = account();
  o.history_requests_allowed = 0;  // the session of the first link is gone
  platform::install_account(server, o);
  Spawned p(program_under_test().exe, program_under_test().with({"-capture", "-p", "out/"}), options());
  ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
  const auto [port, ca] = port_and_ca(p.output());
  RunResult first = curl(port, ca, platform::history_link(server));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("请在微信客户端打开链接"), std::string::npos);
  // The page was passed on before the proxy took the link: the next one is the history.
  o.history_requests_allowed = -1;
  platform::install_account(server, o);
  ASSERT_EQ(curl(port, ca, platform::history_link(server)).exit_code, 0);
  expect_carried_on_after_one_expiry(p.finish());
  expect_no_secret_on_disk();
}

TEST_F(CaptureTest, CommentsWhoseSessionIsGoneWaitForAFreshLinkAndAreAskedWithIt) {
  platform::AccountOptions o = account();
  o.comment_requests_allowed = 4;  // then "no session"
  platform::install_account(server, o);
  Spawned p(program_under_test().exe, program_under_test().with({"-capture", "-p", "out/"}), options());
  ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
  const auto [port, ca] = port_and_ca(p.output());
  ASSERT_EQ(curl(port, ca, platform::history_link(server)).exit_code, 0);
  // The downloads meet the gone session; from now on only the fresh
  // link's page token is good.
  for (int i = 0; i < 500 && server.requests_to("/mp/appmsg_comment").size() <= 4; ++i)
    std::this_thread::sleep_for(20ms);
  const std::string first_token = o.token;
  o.comment_requests_allowed = -1;
  o.token = "tok-fresh-456";
  o.check_token = true;
  platform::install_account(server, o);
  ASSERT_EQ(curl(port, ca, platform::history_link(server)).exit_code, 0);
  expect_carried_on_after_one_expiry(p.finish());
  // Each thread's comments are in the record (one in ten has none): from
  // the first four answers, or asked again with the fresh session.
  std::set<std::string> threads, fresh;
  const auto asked = server.requests_to("/mp/appmsg_comment");
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& q = asked[i].query;
    threads.insert(q.at("comment_id"));
    if (q.at("appmsg_token") == "tok-fresh-456" || i < 4) fresh.insert(q.at("comment_id"));
    else EXPECT_EQ(q.at("appmsg_token"), first_token);
  }
  EXPECT_EQ(fresh, threads);
  EXPECT_GT(threads.size(), 4u);
  int comments = 0;
  const json record = read_record(dir / "out");
  for (const auto& e : record.at("articles")) {
    EXPECT_TRUE(e.at("whole").get<bool>()) << e.dump();
    comments += e.at("comments").get<int>();
  }
  int elected = 0;
  for (const auto& a : platform::account_articles(o)) elected += int(a.replies.size());
  EXPECT_EQ(comments, elected);
  expect_no_secret_on_disk();
}

TEST_F(CaptureTest, EachEndHasItsLineAndStatus) {
  SKIP_UNDER_WINE("signals and ports of the Linux side");
  // The time limit.
  {
    Spawned p(program_under_test().exe, program_under_test().with({"-capture"}), options("1"));
    RunResult r = p.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("等待了 1 秒"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(port_and_ca(r.out).second)) << r.out;
  }
  // A port in use (the platform's).
  {
    Spawned p(program_under_test().exe,
              program_under_test().with({"-capture", std::to_string(server.port())}), options());
    RunResult r = p.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("端口 " + std::to_string(server.port()) + " 已被占用"), std::string::npos) << r.err;
  }
  // Ctrl+C while waiting: the counts line, the CA file gone.
  {
    Spawned p(program_under_test().exe, program_under_test().with({"-capture"}), options());
    ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
    const std::string ca = port_and_ca(p.output()).second;
    ASSERT_TRUE(fs::exists(ca));
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_NE(r.out.find("已保存0篇，跳过0篇，失败0篇"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(ca));
  }
  // A client from another address of this machine is refused.
  {
    const std::string address =
        run_program("sh", {"-c", "hostname -I 2>/dev/null | tr ' ' '\\n' | grep -v '^127\\.' | grep '\\.' | head -1"}, Env{})
            .out;
    if (address.size() < 2) GTEST_SKIP() << "no address but loopback";
    Spawned p(program_under_test().exe, program_under_test().with({"-capture"}), options("3"));
    ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
    const std::string port = port_and_ca(p.output()).first;
    RunResult c = run_program("curl", {"-sS", "--fail", "--interface", address.substr(0, address.size() - 1), "--proxy",
                                       "http://127.0.0.1:" + port, "http://example.invalid/"},
                              Env{{"no_proxy", ""}});
    RunResult r = p.finish();
    EXPECT_NE(c.exit_code, 0);
    EXPECT_EQ(count_of(r.err, "不是来自本机"), 1) << r.err;
    EXPECT_EQ(r.exit_code, 1);  // then the time limit
  }
}

}  // namespace
}  // namespace e2e
