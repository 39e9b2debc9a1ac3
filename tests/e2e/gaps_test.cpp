// Nothing missing stays missing: whatever stops a run (Ctrl+C, refusals, a
// failed save, a network error), the next -u run asks for every article the
// walk listed and did not save; a resumed walk asks for every message once,
// whatever the newest messages are; and a record that cannot be opened stops
// the run before anything is asked or written.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// One message of the history, newest first.
enum class Kind { Original, NotOriginal, Text, Withdrawn };

class GapsTest : public BrenvaleTest {
 protected:
  // The history as the platform serves it, ten messages a list page; the
  // article of message `mid` (mids are unique and never reused) answers
  // with its page unless `answers` says otherwise.
  struct History {
    std::mutex mu;
    std::vector<std::pair<int, Kind>> messages;
    std::map<int, platform::Reply> answers;
  };
  std::shared_ptr<History> history = std::make_shared<History>();
  int next_mid = 1;

  static std::string page_of(int mid) {
    return "<html><head><meta property=\"og:title\" content=\"t" + std::to_string(mid) +
           "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a><div id=\"js_content\"><p>article " +
           std::to_string(mid) + "</p></div><script>var f=new Date(1e3*e);</script></body></html>";
  }

  void SetUp() override {
    BrenvaleTest::SetUp();
    auto h = history;
    const std::string base = server.base();
    serve_profile(history_page({"wxuin=1; Path=/"}, "TOKEN"), [h, base](const platform::Recorded& r) {
      std::lock_guard lock(h->mu);
      const long offset = std::stol(r.query.at("offset"));
      json messages = json::array();
      const long total = long(h->messages.size());
      for (long i = offset; i < std::min(total, offset + 10); ++i) {
        const auto [mid, kind] = h->messages[std::size_t(i)];
        const std::string url = base + "/s?__biz=QklaMTIz&mid=" + std::to_string(mid) + "&idx=1&sn=s" +
                                std::to_string(mid);
        if (kind == Kind::Text) {
          messages.push_back({{"comm_msg_info", {{"id", mid}, {"type", 1}, {"datetime", 1600000000}}}});
          continue;
        }
        messages.push_back(list_message(kind == Kind::Withdrawn ? "" : url, "a" + std::to_string(mid),
                                        kind == Kind::NotOriginal ? 0 : 11, 1600000000 - mid));
      }
      platform::Reply rep;
      rep.content_type = "application/json";
      rep.body = list_page(messages, offset + 10, offset + 10 < total ? 1 : 0);
      return rep;
    });
    server.route("/s", [h](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      std::lock_guard lock(h->mu);
      if (auto it = h->answers.find(mid); it != h->answers.end()) return it->second;
      return body_reply(page_of(mid));
    });
  }

  // Adds `n` messages of `kind` above the others (or below, for the history
  // as it first stands); returns their mids.
  std::vector<int> publish(int n, Kind kind = Kind::Original, bool on_top = true) {
    std::lock_guard lock(history->mu);
    std::vector<int> mids;
    for (int i = 0; i < n; ++i) mids.push_back(next_mid++);
    auto at = on_top ? history->messages.begin() : history->messages.end();
    std::vector<std::pair<int, Kind>> added;
    for (int mid : mids) added.emplace_back(mid, kind);
    if (on_top) std::reverse(added.begin(), added.end());  // the last published is the newest
    history->messages.insert(at, added.begin(), added.end());
    return mids;
  }

  void answer(int mid, platform::Reply reply) {
    std::lock_guard lock(history->mu);
    history->answers[mid] = std::move(reply);
  }
  void answer_normally() {
    std::lock_guard lock(history->mu);
    history->answers.clear();
  }

  std::vector<int> mids_asked() const {
    std::vector<int> out;
    for (const auto& r : server.requests_to("/s")) out.push_back(std::stoi(r.query.at("mid")));
    return out;
  }
  std::vector<long> offsets_asked() const {
    std::vector<long> out;
    for (const auto& r : server.requests_to("/mp/profile_ext"))
      if (r.query.at("action") == "getmsg") out.push_back(std::stol(r.query.at("offset")));
    return out;
  }
  // Mids of the record's whole articles.
  std::set<int> saved_mids() const {
    std::set<int> out;
    const json record = read_record(dir);
    for (const auto& e : record.at("articles")) {
      const std::string url = e.at("url");
      if (e.at("whole").get<bool>() && fs::exists(dir / fs::u8path(e.at("file").get<std::string>())))
        out.insert(std::stoi(url.substr(url.find("mid=") + 4)));
    }
    return out;
  }
  // Mids of every article message (the ones a run under -o or -O keeps).
  std::set<int> article_mids(bool originals_only) const {
    std::set<int> out;
    std::lock_guard lock(history->mu);
    for (const auto& [mid, kind] : history->messages)
      if (kind == Kind::Original || (kind == Kind::NotOriginal && !originals_only)) out.insert(mid);
    return out;
  }

  RunResult update(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(history_url());
    return run(args);
  }
};

TEST_F(GapsTest, WhateverStopsARunTheNextUpdateFetchesWhatItDidNotSave) {
  enum class Stop { Interrupt, Verification, FailedSave, NetworkError };
  const struct {
    const char* name;
    Stop stop;
  } cases[] = {
      {"Ctrl+C", Stop::Interrupt},
      {"three verification pages", Stop::Verification},
      {"a failed save", Stop::FailedSave},
      {"a network error", Stop::NetworkError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop == Stop::Interrupt && under_wine()) continue;  // a POSIX signal
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    history->messages.clear();
    answer_normally();
    // Four list pages; the first one is saved whole by the first run, so a
    // walk that trusted a "complete" mark would stop there.
    const std::vector<int> mids = publish(40, Kind::Original, false);
    server.clear();
    RunResult first;
    switch (c.stop) {
      case Stop::Interrupt: {
        for (int i = 10; i < 40; ++i) {
          platform::Reply slow = body_reply(page_of(mids[std::size_t(i)]));
          slow.delay = 20s;
          answer(mids[std::size_t(i)], slow);
        }
        RunOptions o;
        o.env = platform_env();
        o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        o.cwd = dir.string();
        o.timeout = 120s;
        Spawned p(BRENVALE_BINARY, {"-u", history_url()}, o);
        ASSERT_TRUE(p.wait_for_output("正在下载（9/", 60s)) << p.output();
        // The first ten are saved (the record is the run's own until it
        // ends: their files tell); the others hang until the interrupt.
        auto ten_saved = [&] {
          for (int i = 0; i < 10; ++i)
            if (!fs::exists(dir / ("a" + std::to_string(mids[std::size_t(i)]) + ".html"))) return false;
          return true;
        };
        for (int i = 0; i < 200 && !ten_saved(); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);
        p.signal(SIGINT);
        first = p.finish();
        EXPECT_EQ(first.exit_code, 128 + SIGINT) << first.err;
        break;
      }
      case Stop::Verification:
        for (int i = 10; i < 40; ++i) answer(mids[std::size_t(i)], body_reply(platform::verification_page()));
        first = update();
        EXPECT_NE(first.err.find("次拒绝文章请求（验证页面或请求过多），为免限制加重，已停止开始新的下载"), std::string::npos) << first.err;
        break;
      case Stop::FailedSave:
        fs::create_directory(dir / ("a" + std::to_string(mids[25]) + ".html"));
        first = update();
        EXPECT_NE(first.err.find("保存失败"), std::string::npos) << first.err;
        fs::remove(dir / ("a" + std::to_string(mids[25]) + ".html"));
        break;
      case Stop::NetworkError: {
        platform::Reply cut = body_reply(page_of(mids[25]) + std::string(50000, 'x'));
        cut.cut_after = 100;
        cut.status = 503;
        answer(mids[25], cut);
        answer(mids[33], redirect_reply("https://localhost:1/nowhere"));
        first = update();
        break;
      }
    }
    if (c.stop != Stop::Interrupt) {
      EXPECT_EQ(first.exit_code, 1) << first.err;
    }
    const std::set<int> saved = saved_mids();
    EXPECT_GE(saved.size(), 10u);
    EXPECT_LT(saved.size(), 40u);

    answer_normally();
    server.clear();
    RunResult second = update();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const std::vector<int> asked = mids_asked();
    std::set<int> want;
    for (int mid : mids)
      if (!saved.count(mid)) want.insert(mid);
    EXPECT_EQ(std::set<int>(asked.begin(), asked.end()), want);
    EXPECT_EQ(asked.size(), want.size());
    EXPECT_EQ(saved_mids().size(), 40u);
  }
}

TEST_F(GapsTest, AResumedWalkAsksForEveryMessageOnce) {
  const struct {
    const char* name;
    Kind newest;                           // the newest message of the history at first
    std::vector<std::string> first_n;      // -n of the first run
    std::vector<std::string> second_n;     // -n of the run after three new messages
    std::vector<long> last_offsets;        // list pages the last run asks for
  } cases[] = {
      // 60 messages: the first run walks three pages (29 articles kept, 20
      // fetched), the next one meets the walk's newest message three
      // messages down and goes on at 30 + 3.
      {"a non-original newest message under -o", Kind::NotOriginal, {"-n", "20"}, {}, {0, 10, 33, 43, 53}},
      {"a text message on top", Kind::Text, {"-n", "20"}, {}, {0, 10, 33, 43, 53}},
      {"a withdrawn message on top", Kind::Withdrawn, {"-n", "20"}, {}, {0, 10, 33, 43, 53}},
      // -n 40 walks to 40; -n 10 after three new messages stops at 10, and
      // the run after it goes on at 43, not back at 10.
      {"a shorter -n after a longer one", Kind::Original, {"-n", "40"}, {"-n", "10"}, {0, 43, 53}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    history->messages.clear();
    publish(59, Kind::Original, false);
    {
      std::lock_guard lock(history->mu);
      history->messages.insert(history->messages.begin(), {next_mid++, c.newest});
    }
    std::vector<int> asked;
    server.clear();
    RunResult first = update(c.first_n);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    for (int mid : mids_asked()) asked.push_back(mid);

    publish(3);
    server.clear();
    RunResult second = update(c.second_n);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    for (int mid : mids_asked()) asked.push_back(mid);
    if (!c.second_n.empty()) {
      server.clear();
      RunResult third = update();
      EXPECT_EQ(third.exit_code, 0) << third.err;
      for (int mid : mids_asked()) asked.push_back(mid);
    }
    EXPECT_EQ(offsets_asked(), c.last_offsets);
    // Every article asked for once over the runs, and all of them saved.
    const std::set<int> all = article_mids(true);
    EXPECT_EQ(std::set<int>(asked.begin(), asked.end()), all);
    EXPECT_EQ(asked.size(), all.size());
    EXPECT_EQ(saved_mids(), all);
  }
}

// Every file of a folder (its subfolders' too) with its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() ? read_file(e.path()) : std::string("<folder>");
  }
  return out;
}

TEST_F(GapsTest, ARecordThatCannotBeOpenedStopsTheRunBeforeAnyRequest) {
  const fs::path db = dir / "brenvale-archive.db";
  const struct {
    const char* name;
    std::function<bool()> make;  // false: this case cannot be made here
    std::string said;
  } cases[] = {
      {"a newer version",
       [&] {
         sqlite3* h = nullptr;
         sqlite3_open(db.string().c_str(), &h);
         const int rc = sqlite3_exec(h, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(h);
         return rc == SQLITE_OK;
       },
       "由更新版本的 Brenvale 写成"},
      {"a read-only file",
       [&] {
         fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         // root writes whatever the permissions say: the file is made
         // immutable instead, where the system allows it.
         if (::geteuid() == 0 && std::system(("chattr +i '" + db.string() + "' 2>/dev/null").c_str()) != 0)
           return false;
         return true;
       },
       "无法写入"},
      {"a folder in its place",
       [&] {
         fs::remove(db);
         fs::create_directory(db);
         fs::create_directory(db / "inside");
         return true;
       },
       "brenvale-archive.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(db)) std::system(("chattr -i '" + db.string() + "' 2>/dev/null").c_str());
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    for (const auto& f : fs::directory_iterator(dir)) fs::remove_all(f.path());
    history->messages.clear();
    publish(12, Kind::Original, false);
    ASSERT_EQ(update().exit_code, 0);
    if (!c.make()) {
      std::printf("skipped: %s cannot be made on this system\n", c.name);
      continue;
    }
    const auto before = folder_bytes(dir);
    publish(2);
    server.clear();
    RunResult r = update({"-n", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("本次运行未做任何改动"), std::string::npos) << r.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(folder_bytes(dir), before);
  }
  std::system(("chattr -i '" + db.string() + "' 2>/dev/null").c_str());
}

TEST_F(GapsTest, NCutsTheWalkNotTheArticlesWhoseFilesAreGone) {
  const std::vector<int> mids = publish(30, Kind::Original, false);
  ASSERT_EQ(update().exit_code, 0);
  // Two old articles' files deleted by hand, one new message at the top.
  fs::remove(dir / ("a" + std::to_string(mids[20]) + ".html"));
  fs::remove(dir / ("a" + std::to_string(mids[29]) + ".html"));
  const int newest = publish(1).front();
  server.clear();
  RunResult r = update({"-n", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<int> asked = mids_asked();
  EXPECT_EQ(std::set<int>(asked.begin(), asked.end()), (std::set<int>{newest, mids[20], mids[29]}));
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(GapsTest, LeftoversOfAKilledRunAreRemovedByTheNext) {
  publish(3, Kind::Original, false);
  fs::create_directories(dir / "images");
  const std::vector<std::string> leftovers = {".brenvale-4242-0.part", "images/.brenvale-4242-7.part"};
  const std::vector<std::string> others = {"notes.part", ".brenvale-x-1.part", "images/.brenvale-4242-.part"};
  for (const auto& f : leftovers) std::ofstream(dir / f) << "half";
  for (const auto& f : others) std::ofstream(dir / f) << "mine";
  RunResult r = update();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(dir / f)) << f;
  for (const auto& f : others) EXPECT_EQ(read_file(dir / f), "mine") << f;
}

TEST_F(GapsTest, AFolderTooDeepForTheRecordKeepsItsPagesAndItsIndex) {
  SKIP_UNDER_WINE("the length limit is the Linux SQLite's");
  // Past the 512 bytes the system's SQLite takes for a path.
  std::string level;
  for (int j = 0; j < 40; ++j) level += "深";
  const std::string deep = level + "/" + level + "/" + level + "/" + level + "/";
  fs::create_directories(dir / fs::u8path(deep));
  const fs::path folder = dir / fs::u8path(deep);
  const std::vector<int> mids = publish(3, Kind::Original, false);
  std::ofstream(folder / "index.html") << "the index of earlier runs";
  RunResult first = run({"-p", deep, history_url()});
  EXPECT_EQ(first.exit_code, 1);
  ASSERT_EQ(lines_of(first.err).size(), 1u) << first.err;
  EXPECT_NE(first.err.find("本次保存的文章不会记入存档记录"), std::string::npos) << first.err;
  for (int mid : mids) EXPECT_TRUE(fs::exists(folder / ("a" + std::to_string(mid) + ".html"))) << mid;
  // The index is not rewritten from a record that holds only this run.
  EXPECT_EQ(read_file(folder / "index.html"), "the index of earlier runs");
  EXPECT_FALSE(fs::exists(folder / "articles.csv"));
  // A worse answer does not replace a page on disk: the page tells.
  const std::string kept = read_file(folder / ("a" + std::to_string(mids[0]) + ".html"));
  platform::Reply error = body_reply("<html><body>busy</body></html>");
  error.status = 503;
  answer(mids[0], error);
  RunResult second = run({"-p", deep, history_url()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(read_file(folder / ("a" + std::to_string(mids[0]) + ".html")), kept);
}

}  // namespace
}  // namespace e2e
