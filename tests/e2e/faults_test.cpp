// Faults end to end: stalls, resets, broken encodings, long redirect chains,
// error statuses, malformed JSON, very large pages and lists, unwritable
// folders, clashing names and interrupted runs. Each case checks what was
// saved, what standard error says and the exit status: whatever is lost has
// its line on standard error and turns the status to 1.
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <zlib.h>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kToast = "<div id=\"js_like_toast\" style=\"display: none;\">";
const std::string kEmptyBlock =
    "<div class=\"discuss_container\" id=\"js_cmt_main\" style=\"display: block;\">"
    "<div class=\"mod_title_context\"><strong class=\"mod_title\">精选留言</strong></div>"
    "<div class=\"discuss_list_wrp\"><ul class=\"discuss_list\" id=\"js_cmt_list\"></ul></div></div>";
const std::string kCommentItem = "<li class=\"js_comment_item discuss_item\">";
const std::string kReplyItem = "<div class=\"reply_result js_reply_item \">";

// Page text with nothing the rewrites touch, distinct per seed and line, so
// a lost, repeated or moved stretch shows.
std::string plain_page(int seed, std::size_t bytes) {
  std::string s = "<html><body>\n";
  s.reserve(bytes + 64);
  for (long line = 0; s.size() < bytes; ++line)
    s += "<p>page " + std::to_string(seed) + " line " + std::to_string(line) +
         ": 0123456789 abcefghijklmnopqrstuvwxyz 文字</p>\n";
  return s + "</body></html>\n";
}

std::string gzip_of(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Large texts: on a mismatch say where, not all of both.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = std::size_t(diff.first - got.begin());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << at << ": got \""
                                       << got.substr(at, 40) << "\", want \"" << want.substr(at, 40) << "\"";
}

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : files_in(dir))
    if (f.find(".part") != std::string::npos) out.push_back(f);
  return out;
}

class FaultsTest : public BrenvaleTest {
 protected:
  // One list page naming `mids` as articles "a<mid>" at article_url(mid),
  // unless `urls` gives another address for a mid.
  void serve_list(const std::vector<int>& mids, const std::map<int, std::string>& urls = {}) {
    json m = json::array();
    for (int mid : mids) {
      auto u = urls.find(mid);
      m.push_back(list_message(u == urls.end() ? article_url(mid) : u->second, "a" + std::to_string(mid)));
    }
    serve_list_pages({{"0", list_page(m, long(mids.size()), 0)}});
  }

  // Article pages by mid; mids without a reply get plain_page(mid, 3000).
  void serve_pages(std::map<int, platform::Reply> replies) {
    server.route("/s", [replies](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      if (auto it = replies.find(mid); it != replies.end()) return it->second;
      platform::Reply rep;
      rep.body = plain_page(mid, 3000);
      return rep;
    });
  }

  void clean_dir() {
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
  }
};

TEST_F(FaultsTest, StalledArticleIsGivenUpAfterAMinuteOfSilenceAndTriedAgain) {
  platform::Reply stalled;
  stalled.body = plain_page(2, 10000);
  stalled.cut_after = 4000;
  stalled.stall_for = 150s;  // longer than the program's 60 s without a byte
  serve_list({1, 2, 3});
  // Only the first request for a2 stalls; the second attempt gets the page.
  auto a2_requests = std::make_shared<std::atomic<int>>(0);
  server.route("/s", [stalled, a2_requests](const platform::Recorded& r) {
    const int mid = std::stoi(r.query.at("mid"));
    if (mid == 2 && a2_requests->fetch_add(1) == 0) return stalled;
    platform::Reply rep;
    rep.body = plain_page(mid, mid == 2 ? 10000 : 3000);
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(a2_requests->load(), 2);
  EXPECT_EQ(read_file(dir / "a1.html"), plain_page(1, 3000));
  EXPECT_EQ(read_file(dir / "a2.html"), stalled.body);
  EXPECT_EQ(read_file(dir / "a3.html"), plain_page(3, 3000));
  EXPECT_EQ(count_of(r.out, "下载完毕\n"), 1);
}

TEST_F(FaultsTest, ResetConnectionLosesOnlyItsArticleAndSaysSo) {
  const std::string body = plain_page(2, 1000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const struct {
    std::string name;
    bool handshake;             // ResetListener: reset after the TLS handshake and request
    std::string sent;           // ResetListener: bytes sent before the reset
    bool platform_cut = false;  // instead: the platform closes (FIN) after 400 body bytes
    std::optional<std::string> saved;  // a2.html, or none
    std::string reason;                // in the one stderr line
  } cases[] = {
      {"reset as the connection is accepted", false, "", false, std::nullopt, "下载失败"},
      {"reset after the request, before any answer", true, "", false, std::nullopt, "下载失败"},
      {"reset after the headers, before the body", true, head, false, "", "未完整接收"},
      {"reset mid-body", true, head + body.substr(0, 400), false, body.substr(0, 400), "未完整接收"},
      {"closed mid-body", true, "", true, body.substr(0, 400), "未完整接收"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    server.clear();
    platform::ResetListener resetter(c.handshake, c.sent);
    const fs::path bundle = dir.parent_path() / (dir.filename().string() + "-ca.pem");
    { std::ofstream(bundle) << read_file(server.ca_file()) << resetter.ca_pem(); }
    platform::Reply cut;
    cut.body = body;
    cut.cut_after = 400;
    std::string mid2 = article_url(2);
    if (!c.platform_cut) mid2.replace(0, server.base().size(), resetter.base());
    serve_list({1, 2, 3}, {{2, mid2}});
    serve_pages({{2, cut}});
    RunResult r = run({history_url()}, {{"SSL_CERT_FILE", bundle.string()}});
    fs::remove(bundle);
    EXPECT_EQ(r.exit_code, 1);
    // Each is worth another try: three attempts, and only the last is told.
    EXPECT_EQ(resetter.connections(), c.platform_cut ? 0 : 3);
    if (c.platform_cut) {
      EXPECT_EQ(server.requests_to("/s").size(), 3u + 2u);
    }
    EXPECT_EQ(read_file(dir / "a1.html"), plain_page(1, 3000));
    EXPECT_EQ(read_file(dir / "a3.html"), plain_page(3, 3000));
    if (c.saved) {
      EXPECT_EQ(read_file(dir / "a2.html"), *c.saved);
    } else {
      EXPECT_FALSE(fs::exists(dir / "a2.html"));
    }
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("a2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  }
}

TEST_F(FaultsTest, BrokenGzipBodyIsNeverTakenForAWholePage) {
  const std::string page = plain_page(2, 60000);
  const std::string packed = gzip_of(page);
  auto labelled = [](std::string bytes) {
    platform::Reply rep;
    rep.headers = {{"Content-Encoding", "gzip"}};
    rep.body = std::move(bytes);
    return rep;
  };
  std::string corrupt = packed;
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] = char(~corrupt[i]);
  const struct {
    std::string name;
    platform::Reply reply;
    bool cut;  // the page stops short: what was saved must be its start
  } cases[] = {
      // The announced length arrives whole, but the gzip stream inside stops
      // halfway: only the compressed data itself tells.
      {"gzip stream cut, length honest", labelled(packed.substr(0, packed.size() / 2)), true},
      {"connection closed mid-stream", [&] {
         platform::Reply rep;
         rep.body = page;
         rep.gzip = true;
         rep.cut_after = packed.size() / 2;
         return rep;
       }(), true},
      {"corrupt data mid-stream", labelled(corrupt), false},
      {"labelled gzip, is not", labelled(page), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    serve_list({1, 2});
    serve_pages({{2, c.reply}});
    RunResult r = run({history_url()});
    EXPECT_EQ(read_file(dir / "a1.html"), plain_page(1, 3000));
    // a2's page is not whole, so it must not pass silently.
    if (fs::exists(dir / "a2.html")) {
      const std::string saved = read_file(dir / "a2.html");
      EXPECT_NE(saved, page);
      if (c.cut) {
        EXPECT_EQ(page.compare(0, saved.size(), saved), 0) << "saved bytes are not the page's start";
      }
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("a2"), std::string::npos) << r.err;
  }
}

TEST_F(FaultsTest, RedirectChainOfNineIsFollowedTenIsNot) {
  // /hop?n=k answers 302 to /hop?n=k-1; /hop?n=0 is the page.
  server.route("/hop", [this](const platform::Recorded& r) {
    const int n = std::stoi(r.query.at("n"));
    platform::Reply rep;
    if (n == 0) {
      rep.body = "<p>arrived</p>";
    } else {
      rep.status = 302;
      rep.headers = {{"Location", server.base() + "/hop?n=" + std::to_string(n - 1)}};
      rep.body = "<p>hop " + std::to_string(n) + "</p>";
    }
    return rep;
  });
  const struct {
    int redirects;
    bool saved;
  } cases[] = {{9, true}, {10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    clean_dir();
    server.clear();
    json m = json::array({list_message(server.base() + "/hop?n=" + std::to_string(c.redirects), "hops")});
    serve_list_pages({{"0", list_page(m, 1, 0)}});
    RunResult r = run({history_url()});
    // Ten requests either way: the first and nine redirects.
    EXPECT_EQ(server.requests_to("/hop").size(), 10u);
    if (c.saved) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(dir / "hops.html"), "<p>arrived</p>");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(files_in(dir), std::vector<std::string>{});  // not the body of a redirect either
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find("hops"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("下载失败"), std::string::npos) << r.err;
    }
  }
}

TEST_F(FaultsTest, ErrorStatusesLoseArticlesElsewhereOnlyBodiesCount) {
  enum Site { History, List, Article, Comment };
  const std::string page = "<p>body</p>var comment_id = \"7\";" + kToast + "</div>";
  const std::string comments = R"({"elected_comment":[{"nick_name":"N","content":"C"}]})";
  const std::string error_page = "<html><body><h1>服务器错误</h1></body></html>";
  const struct {
    std::string name;
    Site site;
    int status;
    bool error_body;  // the site answers error_page instead of its usual body
    int exit_code;
    std::string stderr_has;  // "" = standard error stays empty
    std::optional<std::string> saved;
  } cases[] = {
      {"history 404", History, 404, false, 0, "", std::nullopt},
      {"history 500", History, 500, false, 0, "", std::nullopt},
      {"list 404 with an error page", List, 404, true, 1, "文章列表获取失败", std::nullopt},
      {"list 500 with an error page", List, 500, true, 1, "文章列表获取失败", std::nullopt},
      {"list 500 with a list", List, 500, false, 0, "", std::nullopt},
      {"article 404", Article, 404, true, 1, "错误状态 404", error_page},
      {"article 500", Article, 500, true, 1, "错误状态 500", error_page},
      {"comments 404", Comment, 404, true, 1, "留言获取失败", "<p>body</p>var comment_id = \"7\";" + kEmptyBlock + kToast + "</div>"},
      {"comments 500", Comment, 500, true, 1, "留言获取失败", "<p>body</p>var comment_id = \"7\";" + kEmptyBlock + kToast + "</div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    server.clear();
    auto answer = [&](Site site, platform::Reply usual) {
      if (site != c.site) return usual;
      usual.status = c.status;
      if (c.error_body) {
        usual.body = error_page;
        usual.content_type = "text/html; charset=utf-8";
      }
      return usual;
    };
    platform::Reply list;
    list.content_type = "application/json";
    list.body = list_page(json::array({list_message(article_url(1), "art")}), 1, 0);
    platform::Reply article;
    article.body = page;
    platform::Reply comment;
    comment.content_type = "application/json";
    comment.body = comments;
    serve_profile(answer(History, history_page({"wxuin=1; Path=/"}, "TOKEN")),
                  [l = answer(List, list)](const platform::Recorded&) { return l; });
    server.route("/s", [a = answer(Article, article)](const platform::Recorded&) { return a; });
    server.route("/mp/appmsg_comment", [m = answer(Comment, comment)](const platform::Recorded&) { return m; });

    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.stderr_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
    }
    if (c.site == List && c.error_body) {
      EXPECT_EQ(files_in(dir), std::vector<std::string>{});
      continue;
    }
    // The history page was searched whatever its status: its cookie and
    // token reach the comment request.
    EXPECT_NE(r.out.find("获取到Cookie：wxuin:******\nappmsg_token获取成功\n"), std::string::npos) << r.out;
    if (c.site != Article) {
      // A comment request answered 5xx is tried three times in all.
      auto reqs = server.requests_to("/mp/appmsg_comment");
      EXPECT_EQ(reqs.size(), c.site == Comment && c.status >= 500 ? 3u : 1u);
      for (const auto& req : reqs) {
        EXPECT_EQ(req.query.at("appmsg_token"), "TOKEN");
        EXPECT_EQ(req.header("Cookie"), "wxuin=1");
      }
    }
    const std::string saved = read_file(dir / "art.html");
    if (c.saved) {
      EXPECT_EQ(saved, *c.saved);
    } else {
      // The usual page with the one comment inserted.
      EXPECT_EQ(count_of(saved, kCommentItem), 1) << saved;
      EXPECT_NE(saved.find(">C</div>"), std::string::npos) << saved;
      EXPECT_EQ(saved.substr(saved.size() - kToast.size() - 6), kToast + "</div>");
    }
  }
}

TEST_F(FaultsTest, MalformedListPagesLoseWhatTheySayTheyLose) {
  auto msg = [this](int mid) { return list_message(article_url(mid), "a" + std::to_string(mid)); };
  // A list page whose outer document is edited by `edit`.
  auto edited = [](json messages, std::function<void(json&)> edit) {
    json outer = json::parse(list_page(messages, 10, 0));
    edit(outer);
    return outer.dump();
  };
  auto with_ext = [&](int mid, std::function<void(json&)> edit) {
    json m = msg(mid);
    edit(m);
    return m;
  };
  const struct {
    std::string name;
    std::map<std::string, std::string> pages;  // offset -> body
    int stderr_lines;
    int exit_code;
    std::vector<std::string> files;
  } cases[] = {
      {"outer not JSON", {{"0", "<html>系统繁忙</html>"}}, 1, 1, {}},
      {"outer an array", {{"0", "[1,2,3]"}}, 1, 1, {}},
      {"outer cut short", {{"0", list_page(json::array({msg(1)}), 1, 0).substr(0, 60)}}, 1, 1, {}},
      {"general_msg_list missing", {{"0", edited(json::array({msg(1)}), [](json& o) { o.erase("general_msg_list"); })}}, 1, 1, {}},
      {"next_offset a string", {{"0", edited(json::array({msg(1)}), [](json& o) { o["next_offset"] = "10"; })}}, 1, 1, {}},
      {"general_msg_list an object, not text",
       {{"0", edited(json::array(), [&](json& o) { o["general_msg_list"] = json{{"list", json::array({msg(1)})}}; })}}, 1, 1, {}},
      {"general_msg_list not JSON", {{"0", edited(json::array(), [](json& o) { o["general_msg_list"] = "{\"list\":[{"; })}}, 1, 1, {}},
      {"list not an array", {{"0", edited(json::array(), [](json& o) { o["general_msg_list"] = "{\"list\":{}}"; })}}, 1, 1, {}},
      {"further articles not an array",
       {{"0", list_page(json::array({with_ext(1, [](json& m) { m["app_msg_ext_info"]["multi_app_msg_item_list"] = 7; })}), 1, 0)}}, 1, 1, {"a1.html"}},
      {"a message not an object", {{"0", list_page(json::array({msg(1), "text", msg(2)}), 3, 0)}}, 1, 1, {"a1.html", "a2.html"}},
      {"app_msg_ext_info not an object",
       {{"0", list_page(json::array({msg(1), with_ext(2, [](json& m) { m["app_msg_ext_info"] = json::array(); })}), 2, 0)}}, 1, 1, {"a1.html"}},
      {"content_url a number",
       {{"0", list_page(json::array({with_ext(1, [](json& m) { m["app_msg_ext_info"]["content_url"] = 1; }), msg(2)}), 2, 0)}}, 1, 1, {"a2.html"}},
      {"title a number",
       {{"0", list_page(json::array({with_ext(1, [](json& m) { m["app_msg_ext_info"]["title"] = 1; }), msg(2)}), 2, 0)}}, 1, 1, {"a2.html"}},
      {"copyright_stat text",
       {{"0", list_page(json::array({with_ext(1, [](json& m) { m["app_msg_ext_info"]["copyright_stat"] = "11"; }), msg(2)}), 2, 0)}}, 1, 1, {"a2.html"}},
      {"datetime text",
       {{"0", list_page(json::array({with_ext(1, [](json& m) { m["comm_msg_info"]["datetime"] = "x"; })}), 1, 0)}}, 0, 0, {"a1.html"}},
      {"a further article not an object",
       {{"0", list_page(json::array({with_ext(1, [&](json& m) {
                          m["app_msg_ext_info"]["multi_app_msg_item_list"] = json::array({7, msg(2)["app_msg_ext_info"]});
                        })}), 1, 0)}}, 1, 1, {"a1.html", "a2.html"}},
      {"second page not JSON", {{"0", list_page(json::array({msg(1)}), 10, 1)}, {"10", "<html>502</html>"}}, 1, 1, {"a1.html"}},
  };
  serve_pages({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    serve_list_pages(c.pages);
    RunResult r = run({history_url()});
    EXPECT_EQ(int(lines_of(r.err).size()), c.stderr_lines) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(article_files(dir), c.files);
    for (const auto& f : c.files) EXPECT_EQ(read_file(dir / f), plain_page(std::stoi(f.substr(1)), 3000)) << f;
    EXPECT_EQ(count_of(r.out, "下载完毕\n"), 1);
  }
}

TEST_F(FaultsTest, MalformedCommentBodiesStillGiveABlockAndThePage) {
  const std::string page = "<p>x</p>var comment_id = \"7\";" + kToast + "</div>";
  const struct {
    std::string name;
    std::string body;
    int items;
    int replies;
    bool lost = false;  // no comment data at all: a loss, said on stderr
  } cases[] = {
      {"not JSON", "<html>error</html>", 0, 0, true},
      {"cut short", R"({"elected_comment":[{"nick_name":"N","content":"C")", 0, 0, true},
      {"elected_comment an object", R"({"elected_comment":{"nick_name":"N"}})", 0, 0},
      {"a comment not an object", R"({"elected_comment":[5,{"nick_name":"N","content":"C"},"x"]})", 1, 0},
      {"reply_new text", R"({"elected_comment":[{"content":"C","reply_new":"R"}]})", 1, 0},
      {"reply_list an object", R"({"elected_comment":[{"content":"C","reply_new":{"reply_list":{}}}]})", 1, 0},
      {"a reply not an object",
       R"({"elected_comment":[{"content":"C","reply_new":{"reply_list":[1,{"content":"R"}]}}]})", 1, 1},
      {"fields of the wrong type",
       R"({"elected_comment":[{"nick_name":5,"content":null,"logo_url":[],"reply_new":{"reply_list":[{"content":7}]}}]})", 1, 1},
      {"JSON then more", R"({"elected_comment":[{"content":"C"}]}{"elected_comment":[]})", 1, 0},
      {"empty", "", 0, 0, true},
  };
  serve_list({1});
  serve_pages({{1, [&] { platform::Reply rep; rep.body = page; return rep; }()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    server.route("/mp/appmsg_comment", [body = c.body](const platform::Recorded&) {
      platform::Reply rep;
      rep.content_type = "application/json";
      rep.body = body;
      return rep;
    });
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, c.lost ? 1 : 0) << r.err;
    if (c.lost) {
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find("不是留言数据"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    const std::string saved = read_file(dir / "a1.html");
    // The page around the block is intact, the block is whole.
    const std::string before = "<p>x</p>var comment_id = \"7\";" + kEmptyBlock.substr(0, kEmptyBlock.find("<ul"));
    EXPECT_EQ(saved.rfind(before, 0), 0u) << saved;
    EXPECT_EQ(saved.substr(saved.size() - (std::string("</ul></div></div>") + kToast + "</div>").size()),
              "</ul></div></div>" + kToast + "</div>");
    EXPECT_EQ(count_of(saved, kCommentItem), c.items) << saved;
    EXPECT_EQ(count_of(saved, kReplyItem), c.replies) << saved;
  }
}

TEST_F(FaultsTest, FiftyMegabytePagesAreSavedWhole) {
  constexpr std::size_t kSize = 50u << 20;
  const std::string tail = "var comment_id = \"7\";" + kToast + "</div></body></html>";
  const std::string plain = plain_page(1, kSize) + tail;
  const std::string packed = plain_page(2, kSize) + tail;
  platform::Reply a, b;
  a.body = plain;
  b.body = packed;
  b.gzip = true;
  serve_list({1, 2});
  serve_pages({{1, a}, {2, b}});
  serve_fixed("/mp/appmsg_comment", body_reply("{}"));
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto* body : {&plain, &packed}) {
    std::string want = *body;
    want.insert(want.rfind(kToast), kEmptyBlock);
    const std::string name = body == &plain ? "a1.html" : "a2.html";
    EXPECT_TRUE(same_bytes(read_file(dir / name), want)) << name;
  }
}

TEST_F(FaultsTest, FiveThousandArticlesInBoundedMemory) {
  SKIP_UNDER_WINE("/usr/bin/time would measure the wine loader, not the program");
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is not installed";
  platform::AccountOptions o;
  o.articles = 5000;
  o.per_message = 5;
  o.article_bytes = 0;  // the page's fixed parts only, about 5 KB
  o.non_original_every = 0;
  o.comments = 1;
  o.replies = 1;
  platform::install_account(server, o);
  const fs::path rss = dir.parent_path() / (dir.filename().string() + ".rss");
  RunOptions ro;
  ro.env = platform_env();
  ro.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  ro.cwd = dir.string();
  ro.timeout = std::chrono::seconds(280);
  RunResult r = run_program("/usr/bin/time", {"-f", "%M", "-o", rss.string(), BRENVALE_BINARY,
                                              platform::history_link(server)}, ro);
  const std::string peak_kb = read_file(rss);
  fs::remove(rss);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(article_files(dir).size(), 5000u);
  EXPECT_EQ(count_of(r.out, "正在下载（"), 5000);
  ASSERT_FALSE(peak_kb.empty());
  RecordProperty("peak_rss_kb", peak_kb);
  // A generous bound: the list is a few MB, ten pages of a few KB are in
  // flight at once; what grows with the list beyond that is a leak. Under
  // AddressSanitizer (the program is built like this test) freed memory is
  // held in quarantine, so the figure says nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::stol(peak_kb), 200L * 1024) << "peak RSS " << peak_kb << " KB";
#endif
}

TEST_F(FaultsTest, FolderThatIsAFileStopsTheRunBeforeAnyRequestAndLeavesNothing) {
  serve_list({1, 2, 3});
  serve_pages({});
  std::ofstream(dir / "file.txt") << "mine";
  // The file itself, and a file on the way to a deeper folder.
  for (const std::string path : {"file.txt/", "file.txt/deeper/x"}) {
    SCOPED_TRACE(path);
    server.clear();
    RunResult r = run({"-p", path, history_url()});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("无法创建 -p 指定的文件夹 " + path.substr(0, path.rfind('/') + 1)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file.txt 是一个文件，不是文件夹"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("请先创建它再运行"), std::string::npos) << r.err;
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(read_file(dir / "file.txt"), "mine");
  }
}

TEST_F(FaultsTest, TenArticlesWithOneTitleAreAllKeptWhole) {
  json m = json::array();
  for (int mid = 1; mid <= 10; ++mid) m.push_back(list_message(article_url(mid), "同名"));
  serve_list_pages({{"0", list_page(m, 10, 0)}});
  std::map<int, platform::Reply> pages;
  for (int mid = 1; mid <= 10; ++mid) pages[mid].body = plain_page(mid, std::size_t(mid) * 200000);
  serve_pages(pages);
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Oldest (last listed) first: the plain name, then the date, then counters.
  std::vector<std::string> want = {"同名 (2020-09-13).html"};
  for (int n = 2; n <= 9; ++n) want.push_back("同名 (2020-09-13) (" + std::to_string(n) + ").html");
  want.push_back("同名.html");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(article_files(dir), want);
  EXPECT_EQ(read_file(dir / "同名.html"), pages[10].body);
  EXPECT_EQ(read_file(dir / "同名 (2020-09-13).html"), pages[9].body);
  EXPECT_EQ(read_file(dir / "同名 (2020-09-13) (9).html"), pages[1].body);
}

TEST_F(FaultsTest, InterruptedRunLeavesOnlyWholePages) {
  SKIP_UNDER_WINE("a signal to the wine loader is not a Windows console's Ctrl+C: "
                  "WindowsTest.CtrlCInAConsoleLeavesOnlyWholePagesAndStatus130 types one");
  constexpr int kArticles = 40;
  auto page_of = [](int mid) { return plain_page(mid, 3u << 20); };
  serve_list([] {
    std::vector<int> v;
    for (int i = 1; i <= kArticles; ++i) v.push_back(i);
    return v;
  }());
  server.route("/s", [page_of](const platform::Recorded& r) {
    platform::Reply rep;
    rep.body = page_of(std::stoi(r.query.at("mid")));
    rep.delay = 50ms;
    return rep;
  });
  // Interrupt once the given number of articles has started.
  for (int started : {1, 8, 25}) {
    SCOPED_TRACE(started);
    clean_dir();
    RunOptions o;
    o.env = platform_env();
    o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    o.cwd = dir.string();
    o.timeout = 120s;
    Spawned p(program_under_test().exe, program_under_test().with({history_url()}), o);
    const std::string line = "正在下载（" + std::to_string(started - 1) + "/";
    ASSERT_TRUE(p.wait_for_output(line, 60s)) << p.output();
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
    for (const auto& f : files_in(dir)) {
      if (f.size() < 5 || f.substr(f.size() - 5) != ".html") continue;  // counted above
      if (f == "index.html") continue;  // the catalog of what was saved
      const int mid = std::stoi(f.substr(1));
      EXPECT_TRUE(same_bytes(read_file(dir / f), page_of(mid))) << f;
    }
  }
}


// Ctrl+C ends the run as it ends by itself: what was saved is in the
// catalog, the counts line says how far it came, and what was under way is
// dropped at once (the platform would answer it only long after).
TEST_F(FaultsTest, CtrlCEndsTheRunWithItsCountsAndCatalogAndDropsWhatWasUnderWay) {
  SKIP_UNDER_WINE("a signal to the wine loader is not a Windows console's Ctrl+C: "
                  "WindowsTest.CtrlCInAConsoleLeavesOnlyWholePagesAndStatus130 types one");
  constexpr auto kHang = 100s;  // longer than the run may take
  const struct {
    std::string name;
    bool in_walk;  // the interrupt comes while the second list page hangs
  } cases[] = {{"during the downloads", false}, {"during the walk", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    server.clear();
    json first = json::array();
    for (int mid = 1; mid <= 10; ++mid) first.push_back(list_message(article_url(mid), "a" + std::to_string(mid)));
    json second = json::array();
    for (int mid = 11; mid <= 40; ++mid) second.push_back(list_message(article_url(mid), "a" + std::to_string(mid)));
    const std::string page0 = list_page(first, 10, 1), page10 = list_page(second, 40, 0);
    const bool in_walk = c.in_walk;
    serve_profile(history_page({"wxuin=1; Path=/"}, "TOKEN"), [=](const platform::Recorded& r) {
      platform::Reply rep;
      rep.content_type = "application/json";
      rep.body = r.query.at("offset") == "0" ? page0 : page10;
      if (in_walk && r.query.at("offset") == "10") rep.delay = kHang;
      return rep;
    });
    // a1..a5 come at once, the others only after the run would have ended.
    server.route("/s", [=](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      platform::Reply rep;
      rep.body = plain_page(mid, 3000);
      if (mid > 5) rep.delay = kHang;
      return rep;
    });
    RunOptions o;
    o.env = platform_env();
    o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    o.cwd = dir.string();
    o.timeout = 60s;
    Spawned p(program_under_test().exe, program_under_test().with({history_url()}), o);
    // Interrupt once the run is stuck: the second list page asked for, or
    // five articles in and ten hanging.
    auto stuck = [&] {
      if (in_walk) {
        for (const auto& r : server.requests_to("/mp/profile_ext"))
          if (r.query.count("offset") && r.query.at("offset") == "10") return true;
        return false;
      }
      return count_of(p.output(), "正在下载（") == 5 && server.requests_to("/s").size() == 15;
    };
    for (int i = 0; i < 600 && !stuck(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stuck()) << p.output();
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"已中断：再次运行时加上 -u 可继续"}) << r.err;
    const int saved = in_walk ? 0 : 5;
    EXPECT_TRUE(r.out.ends_with(counts_line(saved, 0, 0))) << r.out;
    EXPECT_EQ(count_of(r.out, "下载完毕"), 0) << r.out;
    // Nothing started after the interrupt.
    EXPECT_EQ(server.requests_to("/s").size(), in_walk ? 0u : 15u);
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
    std::vector<std::string> want;
    for (int mid = 1; mid <= saved; ++mid) want.push_back("a" + std::to_string(mid) + ".html");
    EXPECT_EQ(article_files(dir), want);
    for (const auto& f : want) EXPECT_TRUE(same_bytes(read_file(dir / f), plain_page(std::stoi(f.substr(1)), 3000))) << f;
    if (saved > 0) {
      // The catalog holds what was saved.
      const std::string index = read_file(dir / "index.html");
      const std::string csv = read_file(dir / "articles.csv");
      for (const auto& f : want) EXPECT_NE(index.find(f), std::string::npos) << f;
      EXPECT_EQ(index.find("a6.html"), std::string::npos);
      EXPECT_EQ(lines_of(csv).size(), std::size_t(saved) + 1) << csv;
    } else {
      EXPECT_FALSE(fs::exists(dir / "index.html"));
    }
  }
}

// A full disk: the first save that meets it stops new downloads; the run
// says so once, keeps what was saved before, and ends with status 1.
TEST_F(FaultsTest, AFullDiskStopsTheRunOnceWithOneLineAndKeepsWhatWasSaved) {
  SKIP_UNDER_WINE("mounts a small file system of Linux's own");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path full = dir / "full";
  fs::create_directories(full);
  if (std::system(("mount -t tmpfs -o size=6m tmpfs '" + full.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "mount -t tmpfs failed (no right to mount here)";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{full};

  constexpr int kArticles = 30;
  json m = json::array();
  for (int mid = 1; mid <= kArticles; ++mid) m.push_back(list_message(article_url(mid), "a" + std::to_string(mid)));
  serve_list_pages({{"0", list_page(m, kArticles, 0)}});
  // Four images of 300 KB each per article: a few articles fill the disk.
  const std::string base = server.base();
  server.route("/s", [base](const platform::Recorded& q) {
    std::string body = "<html><body>\n";
    for (int k = 0; k < 4; ++k)
      body += "<img src=\"" + base + "/img/big.png?a=" + q.query.at("mid") + "&n=" + std::to_string(k) + "\">\n";
    return body_reply(body + "</body></html>\n");
  });
  server.route("/img/big.png", [](const platform::Recorded& q) {
    platform::Reply r;
    r.content_type = "image/png";
    r.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300000, q.query.at("a")[0]) + q.query.at("n");
    return r;
  });
  // A first run that fits: two articles.
  RunResult first = run({"-img", "-n", "2", "-p", "full/", history_url()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::map<std::string, std::string> before;
  for (const auto& sub : {fs::path(), fs::path("images")})
    for (const auto& f : files_in(full / sub))
      if (fs::is_regular_file(full / sub / f) && !f.starts_with("brenvale-archive.db") && f != "index.html" &&
          f != "articles.csv")
        before[(sub / f).string()] = read_file(full / sub / f);
  ASSERT_EQ(before.size(), 2u + 8u) << [&] {
    std::string names;
    for (const auto& [file, bytes] : before) names += file + " ";
    return names;
  }();

  server.clear();
  RunResult r = run({"-img", "-u", "-p", "full/", history_url()});
  EXPECT_EQ(r.exit_code, 1);
  // One line, the Chinese sentence first, the system's or SQLite's words after it.
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("磁盘已满：本次运行保存了 ")) << lines[0];
  EXPECT_NE(lines[0].find("请腾出磁盘空间后加上 -u 再运行"), std::string::npos) << lines[0];
  const std::size_t words = std::min(lines[0].find("No space left on device"), lines[0].find("database or disk is full"));
  EXPECT_NE(words, std::string::npos) << lines[0];
  EXPECT_GT(words, lines[0].find("-u")) << lines[0];
  // The counts add up: what was not saved failed, and few were asked for
  // after the disk filled (at most the ten under way then).
  const std::string counts = r.out.substr(r.out.rfind("已保存"));
  const int saved = std::stoi(counts.substr(std::string("已保存").size()));
  EXPECT_LT(saved, kArticles - 2);
  EXPECT_EQ(counts, counts_line(saved, 2, kArticles - 2 - saved) + "下载完毕\n");
  EXPECT_NE(lines[0].find("本次运行保存了 " + std::to_string(saved) + " 篇文章"), std::string::npos) << lines[0];
  EXPECT_LE(server.requests_to("/s").size(), std::size_t(saved) + 10);
  // What was saved before is untouched, and nothing half-written is left.
  for (const auto& [file, bytes] : before) EXPECT_TRUE(same_bytes(read_file(full / file), bytes)) << file;
  EXPECT_EQ(part_files(full), std::vector<std::string>{});
  EXPECT_EQ(part_files(full / "images"), std::vector<std::string>{});
  const std::string index = read_file(full / "index.html");
  EXPECT_NE(index.find("a1.html"), std::string::npos);
  EXPECT_NE(index.find("a2.html"), std::string::npos);
}

}  // namespace
}  // namespace e2e
