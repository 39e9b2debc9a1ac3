// The command line and the history page, end to end.
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

const char* const kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/38.0.2171.95 "
    "Safari/537.36 MicroMessenger/6.5.2.501 NetType/WIFI WindowsWechat QBCore/3.43.884.400 "
    "QQBrowser/9.0.2524.400";

using HistoryTest = BrenvaleTest;

TEST_F(HistoryTest, NoArgumentsPrintsTheEightHelpLinesOnly) {
  RunResult r = run({}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "帮助：");
  EXPECT_EQ(lines[1], "-n 指定下载文章的数量，为整数，0表示不下载（无意义），负值表示全部下载，默认值-1");
  EXPECT_EQ(lines[2], "-p 用于指定下载路径，默认为下载到当前工作目录，路径需要用引号包裹");
  EXPECT_EQ(lines[3], "-off 表示偏移量，指定偏移量后程序会跳过一定数量的文章，直接从后面开始下载，默认值0");
  EXPECT_EQ(lines[4],
            "-o 表示开启原创校验，只有号主的原创文章会被下载（默认）；-O "
            "表示关闭原创校验，下载范围内所有能正常浏览的文章都会被下载");
  EXPECT_EQ(lines[5].rfind("下载链接的获取方式有很多种，我的B站视频（https://", 0), 0u) << lines[5];
  EXPECT_EQ(lines[5].substr(lines[5].size() - std::string("）提供了一个参考选项，链接同样需要用引号包裹").size()),
            "）提供了一个参考选项，链接同样需要用引号包裹");
  EXPECT_EQ(lines[5].find(' '), std::string::npos);
  EXPECT_EQ(lines[6], "完整示例：");
  EXPECT_EQ(lines[7], "Brenvale -n 100 -p \"C:/download\" -off 3 -O \"https://mp.weixin.qq.com......\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HistoryTest, BannerAndNoRequestForLinksOfNoKnownKind) {
  const struct {
    std::vector<std::string> args;
    std::string banner;
  } cases[] = {
      {{"-n", "100", "-p", "C:/download", "-off", "3", "-O", "http://h/x?__biz=X&mid=1"},
       "配置读取完毕，当前需要下载100篇文章\n保存到C:/download处\n从第3篇开始下载\n原创校验开启状态为false\n"
       "下载链接：http://h/x?__biz=X&mid=1\n"},
      {{"-n", "abc", "-O", "-o", "-n"},
       "配置读取完毕，当前需要下载0篇文章\n保存到处\n从第0篇开始下载\n原创校验开启状态为true\n下载链接：\n"},
      // A -p folder whose name holds "http", after the link, takes the link's place.
      {{history_url(), "-p", "http-notes/"},
       "配置读取完毕，当前需要下载-1篇文章\n保存到http-notes/处\n从第0篇开始下载\n原创校验开启状态为true\n"
       "下载链接：http-notes/\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.banner);
    // No link the program can work with: one stderr line, exit status 1.
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("历史消息链接"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HistoryTest, VersionAnywhereOnTheLinePrintsOnlyTheVersion) {
  serve_list_pages({{"0", list_page(json::array(), 0, 0)}});
  const std::string version_line = std::string("Brenvale ") + BRENVALE_VERSION + "\n";
  const std::vector<std::vector<std::string>> lines = {
      {"--version"},
      {"-img", "-u", "--version"},
      {"-n", "5", "-p", "out/", "--version", history_url()},
      {history_url(), "--version"},
  };
  for (const auto& args : lines) {
    RunResult r = run(args);
    EXPECT_EQ(r.out, version_line) << args.front();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
  EXPECT_TRUE(server.requests().empty());
  // Only the exact word: anything else is not the option and the run goes on.
  RunResult near = run({"-version", "-V"});
  EXPECT_EQ(near.out.rfind("配置读取完毕", 0), 0u) << near.out;
}

TEST_F(HistoryTest, HistoryRequestCarriesExactlyTheProfileFields) {
  serve_list_pages({{"0", list_page(json::array(), 0, 0)}});
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto hist = server.requests_to("/mp/profile_ext");
  ASSERT_GE(hist.size(), 2u);
  for (const auto& req : hist) {
    EXPECT_EQ(req.header("Authority"), server.host());
    EXPECT_EQ(req.header("Scheme"), "https");
    EXPECT_EQ(req.header("Accept"), kAccept);
    EXPECT_EQ(req.header("User-Agent"), kUserAgent);
    for (const char* name : {"Authority", "Scheme", "Accept", "User-Agent", "Accept-Encoding"})
      EXPECT_EQ(req.header_count(name), 1) << name;
    EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(req.header_count("Cookie"), 0);
  }
  // The history request is the link as given, secret values and all.
  EXPECT_EQ(hist[0].target, history_url("").substr(server.base().size()));
  // The list request: "home" became "getmsg", the fragment went, the suffix came.
  EXPECT_EQ(hist[1].target,
            "/mp/profile_ext?action=getmsg&__biz=QklaMTIz&scene=124&uin=U3VwZXJTZWNyZXRVaW4=&key=SECRETKEY0123"
            "&devicetype=Windows+10&pass_ticket=SECRETPASS456&f=json&count=10&is_ok=1&offset=0");
}

TEST_F(HistoryTest, CookiesAndTokenAreCapturedButNeverShown) {
  platform::Reply h = history_page(
      {"wxuin=SECRETUIN; Path=/; HttpOnly", "pass_ticket=SECRETPT; Path=/", "a=SECRETA1; Path=/",
       "a=SECRETA2; HttpOnly; Path=/", "novalue; HttpOnly"},
      "SECRETTOKEN");
  h.status = 404;  // the status is not examined
  h.gzip = true;
  serve_list_pages({{"0", list_page(json::array(), 0, 0)}}, h);
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[5], "获取到Cookie：a:****** pass_ticket:****** wxuin:******");
  EXPECT_EQ(lines[6], "appmsg_token获取成功");
  for (const std::string secret : {"SECRET", "U3VwZXJTZWNyZXRVaW4"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HistoryTest, RedirectedHistoryPageWithoutTokenOrCookies) {
  server.route("/old/profile_ext", [this](const platform::Recorded& req) {
    platform::Reply rep;
    rep.status = 302;
    const bool list = req.target.find("getmsg") != std::string::npos;
    rep.headers = {{"Location", server.base() + "/mp/profile_ext?action=" + (list ? "getmsg&offset=0" : "home")}};
    return rep;
  });
  platform::Reply h;
  h.body = "<html>nothing here</html>";
  serve_list_pages({{"0", list_page(json::array(), 0, 0)}}, h);
  RunResult r = run({server.base() + "/old/profile_ext?action=home"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[5], "获取到Cookie：");
  EXPECT_EQ(lines[6], "未找到appmsg_token，留言请求将不带令牌");
  auto hist = server.requests_to("/mp/profile_ext");
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist[0].header("User-Agent"), kUserAgent);  // profile fields on the redirected request
  EXPECT_EQ(hist[0].header("Authority"), server.host());
}

TEST_F(HistoryTest, UnreachableOrUntrustedHistoryPageEndsWithOneLineAndStatusOne) {
  // A certificate from a CA the program was not told to trust.
  platform::Server other;
  const std::string untrusted = other.base() + "/mp/profile_ext?action=home&key=SECRETKEY0123&pass_ticket=SECRETPASS456";
  RunResult r = run({untrusted});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("无法获取历史消息页面"), std::string::npos) << r.err;
  // Schannel names the trust error, OpenSSL the certificate.
  EXPECT_NE(r.err.find(under_wine() ? "CERT_TRUST" : "certificate"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  EXPECT_TRUE(other.requests().empty());

  // Nothing listening.
  RunResult dead = run({"https://127.0.0.1:1/mp/profile_ext?action=home&key=SECRETKEY0123"});
  EXPECT_EQ(dead.exit_code, 1);
  EXPECT_EQ(lines_of(dead.err).size(), 1u) << dead.err;
  EXPECT_EQ(dead.err.find("SECRET"), std::string::npos);
  EXPECT_EQ(count_of(dead.out, "\n"), 5);  // the banner only
}

}  // namespace
}  // namespace e2e
