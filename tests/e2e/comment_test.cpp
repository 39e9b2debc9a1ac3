// Elected comments, end to end: the comment request and the inserted block.
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

const std::string kToast = "<div id=\"js_like_toast\" style=\"display: none;\">";
const std::string kEmptyBlock =
    "<div class=\"discuss_container\" id=\"js_cmt_main\" style=\"display: block;\">"
    "<div class=\"mod_title_context\"><strong class=\"mod_title\">精选留言</strong></div>"
    "<div class=\"discuss_list_wrp\"><ul class=\"discuss_list\" id=\"js_cmt_list\"></ul></div></div>";

class CommentTest : public BrenvaleTest {
 protected:
  // One article whose page is `page` and whose list address is `url`.
  void serve_one(const std::string& url, const std::string& page,
                 std::vector<std::string> cookies = {"wxuin=1234; Path=/; HttpOnly", "pass_ticket=a b,c; Path=/"}) {
    serve_list_pages({{"0", list_page(json::array({list_message(url, "art")}), 1, 0)}},
                     history_page(std::move(cookies), "TOK123"));
    server.route("/s", [page](const platform::Recorded&) {
      platform::Reply rep;
      rep.body = page;
      return rep;
    });
  }
  void serve_comments(std::string body) {
    server.route("/mp/appmsg_comment", [body](const platform::Recorded&) {
      platform::Reply rep;
      rep.content_type = "application/json";
      rep.body = body;
      return rep;
    });
  }
};

TEST_F(CommentTest, RequestCarriesTheEighteenParametersAndTheCookies) {
  serve_one(article_url(2650, 3), "<p>x</p>var comment_id = \"98765\" || \"0\" * 1;" + kToast + "</div>");
  serve_comments(R"({"elected_comment":[{"logo_url":"L","nick_name":"N","content":"C &amp; <b>","reply_new":{"reply_list":[{"nick_name":"","content":"R"}]}}]})");
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reqs = server.requests_to("/mp/appmsg_comment");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/mp/appmsg_comment?action=getcomment&scene=0&appmsgid=2650&idx=3&comment_id=98765&offset=0"
            "&limit=100&send_time=&uin=777&key=777&pass_ticket=&wxtoken=777&devicetype=android-28"
            "&clientversion=27001543&__biz=QklaMTIz&appmsg_token=TOK123&x5=0&f=json");
  EXPECT_EQ(reqs[0].header_count("Cookie"), 1);
  EXPECT_EQ(reqs[0].header("Cookie"), "pass_ticket=\"a b,c\"; wxuin=1234");
  EXPECT_EQ(reqs[0].header("Authority"), server.host());
  const std::string saved = read_file(dir / "art.html");
  EXPECT_NE(saved.find("<div class=\"discuss_message_content js_comment_content\">C &amp; <b></div>"),
            std::string::npos);
  EXPECT_NE(saved.find("<div class=\"nickname\">作者</div>"), std::string::npos);
  EXPECT_NE(saved.find("</ul></div></div>" + kToast), std::string::npos);
}

TEST_F(CommentTest, WhenACommentRequestIsSent) {
  const struct {
    std::string name;
    std::string url_query;  // after "/s?"
    std::string page;
    std::string want_comment_id;  // "" = no request
  } cases[] = {
      {"only id 0", "__biz=B&mid=1&idx=1&sn=s", "var comment_id = \"0\" || \"0\" * 1;" + kToast, ""},
      {"later valid id", "__biz=B&mid=1&idx=1&sn=s",
       "var comment_id = \"0\";\nvar comment_id = \"555\";" + kToast, "555"},
      {"leading zero", "__biz=B&mid=1&idx=1&sn=s", "var comment_id = \"0123\";" + kToast, ""},
      {"no &sn= after the index", "__biz=B&mid=1&idx=1&chksm=s", "var comment_id = \"42\";" + kToast, ""},
      {"keys in another order", "__biz=B&idx=1&mid=1&sn=s", "var comment_id = \"42\";" + kToast, ""},
      {"no toast marker", "__biz=B&mid=1&idx=1&sn=s", "var comment_id = \"42\"; <p>end</p>", "42"},
  };
  for (const auto& c : cases) {
    server.clear();
    for (const auto& f : files_in(dir)) fs::remove(dir / f);
    serve_one(server.base() + "/s?" + c.url_query, c.page, {});
    serve_comments("{}");
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    auto reqs = server.requests_to("/mp/appmsg_comment");
    if (c.want_comment_id.empty()) {
      EXPECT_TRUE(reqs.empty()) << c.name;
      EXPECT_EQ(read_file(dir / "art.html"), c.page) << c.name;
    } else {
      ASSERT_EQ(reqs.size(), 1u) << c.name;
      EXPECT_EQ(reqs[0].query.at("comment_id"), c.want_comment_id) << c.name;
      EXPECT_EQ(reqs[0].header_count("Cookie"), 0) << c.name;  // empty cookie map
      const bool has_toast = c.page.find(kToast) != std::string::npos;
      std::string want = c.page;
      if (has_toast) want.insert(want.find(kToast), kEmptyBlock);
      EXPECT_EQ(read_file(dir / "art.html"), want) << c.name;
    }
  }
}

TEST_F(CommentTest, BlockGoesBeforeTheFirstOfTwoToastMarkers) {
  const std::string page = "<p>a</p>var comment_id = \"7\";" + kToast + "1</div>" + kToast + "2</div>";
  serve_one(article_url(1), page);
  serve_comments("{\"elected_comment\":[]}");
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "art.html"),
            "<p>a</p>var comment_id = \"7\";" + kEmptyBlock + kToast + "1</div>" + kToast + "2</div>");
}

TEST_F(CommentTest, CommentFailureIsALossThePageIsSavedWithTheEmptyBlock) {
  const std::string page = "var comment_id = \"7\";" + kToast;
  const std::string saved = "var comment_id = \"7\";" + kEmptyBlock + kToast;
  auto json_reply = [](int status, std::string body) {
    platform::Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
  };
  const struct {
    std::string name;
    platform::Reply reply;
    std::string said;
  } cases[] = {
      {"500", json_reply(500, "<html>error</html>"), "错误状态 500"},
      {"an API error", json_reply(200, R"({"base_resp":{"ret":-3,"errmsg":"no session"}})"), "ret=-3"},
      {"not JSON", json_reply(200, "<html>login</html>"), "不是留言数据"},
      {"cut short", [] { platform::Reply r; r.body = "{\"elected_comment\":[]}"; r.cut_after = 5; return r; }(),
       "未完整接收"},
      {"no answer", [] {
         platform::Reply r;
         r.status = 302;
         r.headers = {{"Location", "https://127.0.0.1:1/gone"}};
         return r;
       }(),
       "留言获取失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    serve_one(article_url(1), page);
    server.route("/mp/appmsg_comment", [rep = c.reply](const platform::Recorded&) { return rep; });
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(counts_line(0, 0, 1)), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "art.html"), saved);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("art"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TOK123"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("appmsg_comment"), std::string::npos) << r.err;
    // Not recorded whole: -u asks for the article again.
    server.clear();
    serve_fixed("/mp/appmsg_comment", body_reply("{\"elected_comment\":[]}"));
    RunResult again = run({"-u", history_url()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(server.requests_to("/s").size(), 1u);
    EXPECT_NE(again.out.find(counts_line(1, 0, 0)), std::string::npos) << again.out;
  }
}

TEST_F(CommentTest, CookiesNeverFollowARedirectToAnotherHost) {
  SKIP_UNDER_WINE("wine's TLS takes only the name localhost for the local platform, so no second "
                  "host name reaches it");
  serve_one(article_url(1), "var comment_id = \"7\";" + kToast);
  serve_fixed("/mp/appmsg_comment",
              redirect_reply("https://localhost:" + std::to_string(server.port()) + "/elsewhere"));
  serve_fixed("/elsewhere", body_reply("{}"));
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.requests_to("/mp/appmsg_comment").size(), 1u);
  EXPECT_EQ(server.requests_to("/mp/appmsg_comment")[0].header_count("Cookie"), 1);
  auto moved = server.requests_to("/elsewhere");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header_count("Cookie"), 0);
  EXPECT_EQ(moved[0].header("User-Agent").substr(0, 11), "Mozilla/5.0");
}

}  // namespace
}  // namespace e2e
