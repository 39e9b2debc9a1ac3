// Single-article links and -f: an article saved from its own link is the
// same article as when its account's history lists it.
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

class SingleLinkTest : public BrenvaleTest {
 protected:
  platform::AccountOptions account() const {
    platform::AccountOptions o;
    o.articles = 6;
    o.per_message = 2;
    o.page_size = 2;
    o.non_original_every = 0;
    o.article_bytes = 5000;
    return o;
  }
  int requests_to(const std::string& path_prefix) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind(path_prefix, 0) == 0;
    return n;
  }
  std::string key_of(const platform::AccountArticle& a) const {
    return std::string(platform::kAccountBiz) + "/" + std::to_string(a.mid) + "/" + std::to_string(a.idx);
  }
};

TEST_F(SingleLinkTest, EachFormSavesTheOneArticleNamedAndKeyedFromItsPage) {
  const auto o = account();
  platform::install_account(server, o);
  const auto articles = platform::account_articles(o);
  const auto& a = articles[3];
  const struct {
    const char* form;
    std::string link;
  } cases[] = {
      {"query", platform::article_link(server, a)},
      {"query with secrets", platform::article_link(server, a) + "&exportkey=EXPORTSECRET42&pass_ticket=PASSSECRET7"},
      {"short", platform::short_article_link(server, a)},
  };
  for (const auto& c : cases) {
    server.clear();
    const fs::path out = dir / c.form;
    fs::create_directories(out);
    RunResult r = run({"-p", std::string(c.form) + "/", c.link});
    EXPECT_EQ(r.exit_code, 0) << c.form << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.form;
    EXPECT_EQ(count_of(r.out, counts_line(1, 0, 0)), 1) << c.form << "\n" << r.out;
    EXPECT_EQ(r.out.find("EXPORTSECRET42"), std::string::npos) << r.out;
    // One page request, and no comment request: the link has no session.
    EXPECT_EQ(server.requests().size(), 1u) << c.form;
    EXPECT_EQ(requests_to("/mp/appmsg_comment"), 0) << c.form;
    const json rec = read_record(out);
    ASSERT_EQ(rec["articles"].size(), 1u) << c.form;
    const json& e = rec["articles"][0];
    EXPECT_EQ(e["key"], key_of(a)) << c.form;
    EXPECT_EQ(e["title"], a.title) << c.form;
    EXPECT_EQ(e["date_ms"], a.datetime * 1000) << c.form;
    EXPECT_EQ(e["whole"], true) << c.form;
    const std::string page = read_file(out / fs::u8path(e["file"].get<std::string>()));
    EXPECT_NE(page.find("id=\"js_content\""), std::string::npos) << c.form;
    EXPECT_TRUE(fs::exists(out / "index.html")) << c.form;
    // The link's secret values are sent, but kept nowhere.
    for (const auto& f : files_in(out))
      for (const char* secret : {"EXPORTSECRET42", "PASSSECRET7"})
        EXPECT_EQ(read_file(out / fs::u8path(f)).find(secret), std::string::npos) << c.form << ": " << f;
  }
}

TEST_F(SingleLinkTest, SessionValuesOfTheLinkAreSentButKeptAndShownNowhere) {
  const auto o = account();
  platform::install_account(server, o);
  const auto articles = platform::account_articles(o);
  const auto& a = articles[1];
  const std::string query = platform::article_link(server, a);
  const std::string short_link = platform::short_article_link(server, a);
  const std::string kept_query = server.base() + "/s?__biz=" + std::string(platform::kAccountBiz) +
                                 "&mid=" + std::to_string(a.mid) + "&idx=" + std::to_string(a.idx) + "&sn=" + a.sn +
                                 "&chksm=" + a.chksm;
  const struct {
    const char* form;
    std::string link;
    std::string secret;
    std::string kept;  // the address the record, index and CSV keep
  } cases[] = {
      {"amp", query + "&amp;key=AMPKEY5ECRET1", "AMPKEY5ECRET1", kept_query},
      {"KEY", query + "&KEY=UPPERKEY5ECRET2", "UPPERKEY5ECRET2", kept_query},
      {"Uin", query + "&Uin=MIXEDUIN5ECRET3", "MIXEDUIN5ECRET3", kept_query},
      {"appmsg_token", query + "&appmsg_token=1234_T0KEN5ECRET4", "1234_T0KEN5ECRET4", kept_query},
      {"wxtoken", query + "&wxtoken=WXT0KEN5ECRET5", "WXT0KEN5ECRET5", kept_query},
      {"session_us", query + "&session_us=gh_5E55ION5ECRET6", "gh_5E55ION5ECRET6", kept_query},
      {"short", short_link + "?uin=5HORTUIN5ECRET7&amp;pass_ticket=5HORTPASS5ECRET7#rd", "5ECRET7", short_link},
  };
  for (const auto& c : cases) {
    server.clear();
    const fs::path out = dir / c.form;
    fs::create_directories(out);
    const RunResult r = run({"-md", "-p", std::string(c.form) + "/", c.link});
    EXPECT_EQ(r.exit_code, 0) << c.form << "\n" << r.err;
    // Sent to the platform as given: it needs them.
    ASSERT_EQ(server.requests().size(), 1u) << c.form;
    EXPECT_NE(server.requests()[0].target.find(c.secret), std::string::npos) << server.requests()[0].target;
    // Shown masked, kept nowhere.
    EXPECT_NE(r.out.find("=******"), std::string::npos) << c.form << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.secret), std::string::npos) << c.form << "\n" << r.out;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << c.form << "\n" << r.err;
    int files = 0;
    for (const auto& f : fs::recursive_directory_iterator(out)) {
      if (!f.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(read_file(f.path()).find(c.secret), std::string::npos) << c.form << ": " << f.path();
    }
    EXPECT_GE(files, 5) << c.form;  // page, .md, record, index, CSV
    const json rec = read_record(out);
    ASSERT_EQ(rec["articles"].size(), 1u) << c.form;
    EXPECT_EQ(rec["articles"][0]["url"], c.kept) << c.form;
    EXPECT_EQ(rec["articles"][0]["key"], key_of(a)) << c.form;
    std::string in_index = c.kept;
    for (auto at = in_index.find('&'); at != std::string::npos; at = in_index.find('&', at + 1))
      in_index.insert(at + 1, "amp;");
    EXPECT_NE(read_file(out / "index.html").find(">" + in_index + "</a>"), std::string::npos) << c.form;
  }
}

TEST_F(SingleLinkTest, SavedByItsLinkThenMetInTheHistoryItIsOneArticle) {
  const auto o = account();
  platform::install_account(server, o);
  const auto articles = platform::account_articles(o);
  const auto& a = articles[2];
  fs::create_directories(dir / "out");
  RunResult first = run({"-p", "out/", platform::short_article_link(server, a)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string saved_as = read_record(dir / "out")["articles"][0]["file"];

  // The history under -u: the article is known by its identity, not asked for again.
  server.clear();
  RunResult history = run({"-u", "-p", "out/", platform::history_link(server)});
  EXPECT_EQ(history.exit_code, 0) << history.err;
  EXPECT_NE(history.out.find(counts_line(int(articles.size()) - 1, 1, 0)), std::string::npos) << history.out;
  for (const auto& r : server.requests()) EXPECT_NE(r.query.count("sn") ? r.query.at("sn") : "", a.sn) << r.target;
  EXPECT_EQ(article_files(dir / "out").size(), articles.size());
  const json rec = read_record(dir / "out");
  EXPECT_EQ(rec["articles"].size(), articles.size());
  int with_that_key = 0;
  for (const auto& e : rec["articles"]) with_that_key += e["key"] == key_of(a) && e["file"] == saved_as;
  EXPECT_EQ(with_that_key, 1);

  // Its link again under -u: known by the link, no request at all.
  server.clear();
  RunResult again = run({"-u", "-p", "out/", platform::short_article_link(server, a)});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find(counts_line(0, 1, 0)), std::string::npos) << again.out;
  EXPECT_TRUE(server.requests().empty());

  // Its file gone: -u on the history fetches it again under its identity,
  // into the same name, with no second entry.
  fs::remove(dir / "out" / fs::u8path(saved_as));
  RunResult refill = run({"-u", "-p", "out/", platform::history_link(server)});
  EXPECT_EQ(refill.exit_code, 0) << refill.err;
  EXPECT_TRUE(fs::exists(dir / "out" / fs::u8path(saved_as)));
  EXPECT_EQ(read_record(dir / "out")["articles"].size(), articles.size());

  // Another article's link, its history copy holding comments: kept as it
  // is, even where the record does not call that copy whole.
  const auto& b = articles[0];
  ASSERT_FALSE(b.replies.empty());
  const json before = read_record(dir / "out");
  std::string b_file;
  for (const auto& e : before["articles"]) if (e["key"] == key_of(b)) b_file = e["file"];
  const std::string b_page = read_file(dir / "out" / fs::u8path(b_file));
  for (const char* whole : {"1", "0"}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "out" / "brenvale-archive.db").string().c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, (std::string("UPDATE articles SET whole = ") + whole).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    RunResult link_b = run({"-p", "out/", platform::article_link(server, b)});
    EXPECT_EQ(link_b.exit_code, 0) << link_b.err;
    EXPECT_NE(link_b.err.find("保留原副本"), std::string::npos) << link_b.err;
    EXPECT_EQ(read_file(dir / "out" / fs::u8path(b_file)), b_page) << "whole " << whole;
  }
}

TEST_F(SingleLinkTest, LinksOfAFileAreHandledInTurnWithOneCountsLine) {
  const auto o = account();
  platform::install_account(server, o);
  const auto articles = platform::account_articles(o);
  fs::create_directories(dir / "out");
  {
    std::ofstream f(dir / "links.txt", std::ios::binary);
    f << "# two articles and a line that is not a link\n\n"
      << platform::short_article_link(server, articles[1]) << "\r\n"
      << "not a link\n"
      << "  " << platform::article_link(server, articles[4]) << "  \n"
      << platform::short_article_link(server, articles[1]) << "\n";  // the same article again
  }
  RunResult r = run({"-f", "links.txt", "-p", "out/"});
  EXPECT_EQ(r.exit_code, 1) << "a line was skipped";
  EXPECT_NE(r.out.find("\n链接文件：links.txt，逐个下载其中的链接\n"), std::string::npos) << r.out;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("第 4 行"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.out, "下载完毕"), 1) << r.out;
  EXPECT_NE(r.out.find(counts_line(3, 0, 0)), std::string::npos) << r.out;
  EXPECT_EQ(read_record(dir / "out")["articles"].size(), 2u);

  // A history link and an article of it under -u: the history saves it, the link skips it.
  server.clear();
  {
    std::ofstream f(dir / "links.txt", std::ios::binary | std::ios::trunc);
    f << platform::history_link(server) << "\n" << platform::short_article_link(server, articles[5]) << "\n";
  }
  fs::create_directories(dir / "out2");
  RunResult mixed = run({"-u", "-f", "links.txt", "-p", "out2/"});
  EXPECT_EQ(mixed.exit_code, 0) << mixed.err;
  EXPECT_NE(mixed.out.find(counts_line(int(articles.size()), 1, 0)), std::string::npos) << mixed.out;
  EXPECT_EQ(read_record(dir / "out2")["articles"].size(), articles.size());

  // Verification pages for every article link: the first is asked for
  // again after each of the six pauses; refused after the longest, the
  // rest are not asked for.
  platform::AccountOptions blocked = o;
  blocked.article_requests_allowed = 0;
  platform::install_account(server, blocked);
  server.clear();
  {
    std::ofstream f(dir / "links.txt", std::ios::binary | std::ios::trunc);
    for (const auto& a : articles) f << platform::short_article_link(server, a) << "\n";
  }
  fs::create_directories(dir / "out3");
  RunResult refused = run({"-f", "links.txt", "-p", "out3/"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(requests_to("/s/"), 7);
  EXPECT_EQ(count_of(refused.err, "，之后放慢继续"), 6) << refused.err;
  EXPECT_EQ(count_of(refused.err, "返回的是平台的验证页面"), 1) << refused.err;
  EXPECT_NE(refused.err.find("平台连续 7 次拒绝文章请求（验证页面或请求过多），为免限制加重，已停止开始新的下载，" +
                             std::to_string(articles.size() - 1) + " 篇未请求"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find(counts_line(0, 0, int(articles.size()))), std::string::npos) << refused.out;

  // No file, an empty file: said, exit 1.
  for (const char* name : {"missing.txt", "empty.txt"}) {
    if (std::string(name) == "empty.txt") std::ofstream(dir / name) << "# nothing yet\n";
    RunResult bad = run({"-f", name, "-p", "out/"});
    EXPECT_EQ(bad.exit_code, 1) << name;
    EXPECT_NE(bad.err.find(name), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace e2e
