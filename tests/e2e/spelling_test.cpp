// One account however its link is written: the platform's own spelling,
// __biz percent-encoded (as many tools and share sheets copy it), "&amp;"
// separators (copied out of a page's source) and parameter names in
// capitals name one account and one set of articles, for history, album and
// single-article links; a run cut short under one spelling is completed by
// the next -u under another.
#include <set>

#include "album.hpp"
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

enum class Spelling { Plain, Encoded, Amp, Capitals };

const char* name_of(Spelling s) {
  switch (s) {
    case Spelling::Plain: return "==";
    case Spelling::Encoded: return "%3D%3D";
    case Spelling::Amp: return "&amp;";
    case Spelling::Capitals: return "CAPITALS";
  }
  return "";
}

// The link written in that spelling; its fragment stays as it is.
std::string spelled(const std::string& link, Spelling s) {
  const std::size_t q = link.find('?'), hash = std::min(link.find('#'), link.size());
  std::string query = link.substr(q + 1, hash - q - 1);
  std::string out;
  std::size_t pos = 0;
  for (bool first = true; pos <= query.size(); first = false) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    std::string pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    const std::size_t eq = pair.find('=');
    if (s == Spelling::Encoded && pair.rfind("__biz=", 0) == 0) {
      for (std::size_t at; (at = pair.find('=', eq + 1)) != std::string::npos;) pair.replace(at, 1, "%3D");
    }
    if (s == Spelling::Capitals)
      for (std::size_t i = 0; i < eq; ++i) pair[i] = char(std::toupper(static_cast<unsigned char>(pair[i])));
    if (!first) out += s == Spelling::Amp ? "&amp;" : "&";
    out += pair;
  }
  return link.substr(0, q + 1) + out + link.substr(hash);
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A parameter of a request, its name compared without case.
std::string param(const platform::Recorded& r, const std::string& name) {
  for (const auto& [n, v] : r.query)
    if (same_name(n, name)) return v;
  return "";
}

class SpellingTest : public BrenvaleTest {
 protected:
  // 24 articles, two a message, four messages a list page: three pages.
  static platform::AccountOptions account(int articles_allowed) {
    platform::AccountOptions o;
    o.articles = 24;
    o.per_message = 2;
    o.page_size = 4;
    o.article_bytes = 3000;
    o.non_original_every = 0;
    o.redirect_one = false;
    o.gzip_some = false;
    o.article_requests_allowed = articles_allowed;
    return o;
  }

  // The keys of the articles whose pages were asked for, each time asked.
  std::vector<std::string> keys_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("/s"))
      out.push_back(param(r, "__biz") + "/" + param(r, "mid") + "/" + param(r, "idx"));
    return out;
  }

  std::size_t list_pages_asked() const {
    std::size_t n = 0;
    for (const auto& r : server.requests_to("/mp/profile_ext")) n += param(r, "action") == "getmsg";
    for (const auto& r : server.requests_to("/mp/appmsgalbum")) n += param(r, "f") == "json";
    return n;
  }

  // One column of every row of a record's table.
  std::vector<std::string> column(const fs::path& folder, const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder / "brenvale-archive.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK)
        while (sqlite3_step(q) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(SpellingTest, EverySpellingIsOneAccountAndARunCutUnderOneIsCompletedUnderAnother) {
  // The spelling of the cut run and of the run after it: each spelling
  // once each way, and the percent-encoded one twice over, as links copied
  // from one tool are.
  const std::pair<Spelling, Spelling> pairs[] = {{Spelling::Plain, Spelling::Encoded},
                                                 {Spelling::Encoded, Spelling::Encoded},
                                                 {Spelling::Encoded, Spelling::Amp},
                                                 {Spelling::Amp, Spelling::Capitals},
                                                 {Spelling::Capitals, Spelling::Plain}};
  enum class Source { History, Album, Links };
  const auto all = platform::account_articles(account(-1));
  std::set<std::string> every_key;
  for (const auto& a : all)
    every_key.insert(std::string(platform::kAccountBiz) + "/" + std::to_string(a.mid) + "/" + std::to_string(a.idx));
  platform::AlbumOptions album;
  for (int n = int(all.size()) - 1; n >= 0; --n) album.members.push_back(n);

  for (const Source source : {Source::History, Source::Album, Source::Links}) {
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
      const auto [first, then] = pairs[i];
      const std::string what = std::string(source == Source::History ? "history" : source == Source::Album ? "album" : "links") +
                               " " + name_of(first) + " then " + name_of(then);
      SCOPED_TRACE(what);
      const std::string folder = "out" + std::to_string(int(source)) + std::to_string(i);
      fs::create_directories(dir / folder);
      // The source's arguments in a spelling: the link, or a -f file of every article's link.
      auto args = [&](Spelling s) -> std::vector<std::string> {
        if (source == Source::History) return {"-u", "-p", folder + "/", spelled(platform::history_link(server), s)};
        if (source == Source::Album) return {"-u", "-p", folder + "/", spelled(platform::album_link(server, album), s)};
        const std::string file = folder + "-" + name_of(s) + ".txt";
        std::ofstream f(dir / file, std::ios::binary);
        for (const auto& a : all) f << spelled(platform::article_link(server, a), s) << "\n";
        return {"-u", "-p", folder + "/", "-f", file};
      };

      // Cut short: after five article pages the platform answers with its
      // verification page, and the run stops asking.
      platform::install_account(server, account(5));
      platform::install_albums(server, account(5), {album});
      server.clear();
      const RunResult cut = run(args(first));
      EXPECT_EQ(cut.exit_code, 1) << cut.err;
      EXPECT_NE(cut.err.find("次拒绝文章请求（验证页面或请求过多），为免限制加重，已停止开始新的下载"), std::string::npos) << cut.err;
      const std::vector<std::string> saved = column(dir / folder, "SELECT key FROM articles WHERE whole = 1");
      EXPECT_GE(saved.size(), 5u);
      EXPECT_LT(saved.size(), all.size());

      // Completed under another spelling: what was saved is not asked again,
      // everything else is, once; the walk knows the account.
      platform::install_account(server, account(-1));
      platform::install_albums(server, account(-1), {album});
      server.clear();
      const RunResult rest = run(args(then));
      EXPECT_EQ(rest.exit_code, 0) << rest.err;
      EXPECT_EQ(rest.err, "");
      if (source != Source::Links) {
        EXPECT_EQ(list_pages_asked(), 1u);
      }
      const std::vector<std::string> asked = keys_asked();
      std::set<std::string> together(saved.begin(), saved.end());
      together.insert(asked.begin(), asked.end());
      EXPECT_EQ(together, every_key);
      EXPECT_EQ(asked.size() + saved.size(), all.size());
      for (const auto& secret : platform::account_secrets(account(-1))) {
        EXPECT_EQ(cut.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(rest.out.find(secret), std::string::npos) << secret;
      }

      // One account, one set of keys, every article whole.
      const std::vector<std::string> keys = column(dir / folder, "SELECT key FROM articles WHERE whole = 1");
      EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), every_key);
      EXPECT_EQ(column(dir / folder, "SELECT key FROM articles").size(), all.size());
      const std::vector<std::string> accounts =
          column(dir / folder, "SELECT account FROM walks UNION ALL SELECT account FROM albums");
      EXPECT_EQ(accounts, source == Source::Links ? std::vector<std::string>{}
                                                  : std::vector<std::string>{std::string(platform::kAccountBiz)});

      // And once more under the first spelling: nothing to ask.
      server.clear();
      const RunResult again = run(args(first));
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_TRUE(keys_asked().empty());
      EXPECT_NE(again.out.find(counts_line(0, source == Source::Links ? int(all.size()) : source == Source::Album ? 20 : 8, 0)),
                std::string::npos)
          << again.out;
    }
  }
}

}  // namespace
}  // namespace e2e
