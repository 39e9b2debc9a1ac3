// Shared set-up of the end-to-end tests: a local platform per test, a
// scratch folder, and build/Brenvale run against them as a user would.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "account.hpp"
#include "platform.hpp"
#include "run.hpp"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// Whether a stderr line only says how the pace followed the platform's
/// refusals (a pause, the rise after it, the pace reached).
inline bool is_pace_note(const std::string& line) {
  return line.find("，之后放慢继续") != std::string::npos || line.find("平台已接受放慢后的") == 0 ||
         line.find("最终节奏：") == 0;
}

/// The stderr lines that are not pace notes.
inline std::vector<std::string> losses(const std::string& err) {
  std::vector<std::string> out;
  for (std::string& line : lines_of(err))
    if (!is_pace_note(line)) out.push_back(std::move(line));
  return out;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

/// Files in a folder, by name.
inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// The archive's own files, which every run leaves beside the pages.
inline const std::vector<std::string>& archive_files() {
  static const std::vector<std::string> names = {"articles.csv", "brenvale-archive.db", "index.html"};
  return names;
}

/// The archive record of a folder as JSON: {"articles": [{key, url, title,
/// date_ms, file, comments, images, saved_at, whole, removed_ms}, ...]} in
/// the order of the record; {"articles": []} when there is none or it has
/// no tables yet. `ok` is false when the file is there but is no readable
/// record (and the reason goes to stderr).
inline json read_record(const fs::path& dir, bool* ok = nullptr) {
  json out = {{"articles", json::array()}};
  if (ok) *ok = true;
  const fs::path path = dir / "brenvale-archive.db";
  if (!fs::exists(path)) return out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    if (ok) *ok = false;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* q = nullptr;
  const char* sql =
      "SELECT key, url, title, date_ms, coalesce(file, ''), comments, saved_at, whole, removed_ms,"
      " (SELECT coalesce(json_group_array(file), '[]') FROM (SELECT file FROM images i WHERE i.key = a.key ORDER BY file))"
      " FROM articles a ORDER BY rowid";
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
    // A run stopped between making the file and making its tables leaves
    // a record without tables, which the next run fills in: nothing yet.
    sqlite3_stmt* tables = nullptr;
    const bool no_tables = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &tables, nullptr) ==
                               SQLITE_OK &&
                           sqlite3_step(tables) == SQLITE_ROW && sqlite3_column_int64(tables, 0) == 0;
    sqlite3_finalize(tables);
    if (!no_tables) {
      std::fprintf(stderr, "read_record: %s\n", sqlite3_errmsg(db));
      if (ok) *ok = false;
    }
    sqlite3_close(db);
    return out;
  }
  auto text = [&](int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, c));
    return p ? std::string(p) : std::string();
  };
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    out["articles"].push_back({{"key", text(0)},
                               {"url", text(1)},
                               {"title", text(2)},
                               {"date_ms", sqlite3_column_int64(q, 3)},
                               {"file", text(4)},
                               {"comments", sqlite3_column_int64(q, 5)},
                               {"saved_at", text(6)},
                               {"whole", sqlite3_column_int64(q, 7) != 0},
                               {"removed_ms", sqlite3_column_int64(q, 8)},
                               {"images", json::parse(text(9))}});
  }
  if (rc != SQLITE_DONE && ok) *ok = false;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

// How many of the record's entries in `dir` are whole.
inline std::size_t whole_in_record(const fs::path& dir) {
  std::size_t n = 0;
  const json record = read_record(dir);
  for (const auto& e : record.at("articles")) n += e.at("whole").get<bool>();
  return n;
}

/// The result of PRAGMA integrity_check on a folder's record ("ok" when sound).
inline std::string record_integrity(const fs::path& dir) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2((dir / "brenvale-archive.db").string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

/// Files in a folder, by name, without the archive's own files.
inline std::vector<std::string> article_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& f : files_in(dir)) {
    if (std::find(archive_files().begin(), archive_files().end(), f) != archive_files().end()) continue;
    // The record's write-ahead log, left by a run that was interrupted.
    if (f == "brenvale-archive.db-wal" || f == "brenvale-archive.db-shm") continue;
    out.push_back(f);
  }
  return out;
}

/// The counts line before the completion line.
inline std::string counts_line(int saved, int skipped, int failed) {
  return "已保存" + std::to_string(saved) + "篇，跳过" + std::to_string(skipped) + "篇，失败" +
         std::to_string(failed) + "篇\n";
}

/// One message of a list page with one original article.
inline json list_message(const std::string& url, const std::string& title, int stat = 11,
                         long long datetime = 1600000000) {
  return {{"comm_msg_info", {{"id", 1}, {"type", 49}, {"datetime", datetime}}},
          {"app_msg_ext_info",
           {{"title", title},
            {"content_url", url},
            {"copyright_stat", stat},
            {"multi_app_msg_item_list", json::array()}}}};
}

/// A list page body as the platform sends it.
inline std::string list_page(const json& messages, long long next_offset, int can_continue) {
  json inner = {{"list", messages}};
  json outer = {{"ret", 0},
                {"errmsg", "ok"},
                {"msg_count", messages.size()},
                {"can_msg_continue", can_continue},
                {"general_msg_list", inner.dump()},
                {"next_offset", next_offset},
                {"video_count", 1}};
  return outer.dump();
}

/// A file: address for a local path, every byte outside a safe set
/// percent-encoded.
inline std::string file_url(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || std::string_view("/-_.~").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

/// Headless Chromium's command line for opening saved pages: a profile of
/// its own, nothing in the background, and no host name resolving, so
/// nothing leaves the machine. `extra` follows these flags.
inline std::vector<std::string> headless_chromium_args(const fs::path& profile,
                                                       std::vector<std::string> extra) {
  std::vector<std::string> args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile.string(),
                                   "--host-resolver-rules=MAP * ~NOTFOUND"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

/// What a script finds in a page of the folder `page` is in, as headless
/// Chromium lays it out in a frame `width` px wide (a headless window is
/// never narrower than 500 px, a frame is as narrow as it is told): a copy
/// of the page with `script` added before its </body> is framed, and the
/// script writes its findings as attributes of parent.document.documentElement,
/// which this returns by name (a missing one as "(none)"). The script runs
/// while the frame loads, so its findings are in the DOM --dump-dom prints.
inline std::map<std::string, std::string> probe_in_chromium(const fs::path& page, const std::string& script, int width,
                                                            const std::vector<std::string>& names,
                                                            const fs::path& profile) {
  std::ifstream in(page, std::ios::binary);
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = html.rfind("</body>");
  html.insert(end == std::string::npos ? html.size() : end, script);
  const fs::path copy = page.parent_path() / "probed-page.html", frame = page.parent_path() / "probe-frame.html";
  std::ofstream(copy, std::ios::binary) << html;
  std::ofstream(frame, std::ios::binary)
      << "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"probed-page.html\" style=\"border:0;width:"
      << width << "px;height:844px\"></iframe></body></html>";
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  // --allow-file-access-from-files: the framed file reaches the framing one.
  const RunResult view = run_program(
      "/usr/bin/chromium",
      headless_chromium_args(profile, {"--allow-file-access-from-files", "--window-size=" + std::to_string(width + 100) + ",900",
                                       "--dump-dom", file_url(frame)}),
      o);
  EXPECT_EQ(view.exit_code, 0) << view.err.substr(0, 2000);
  std::map<std::string, std::string> found;
  for (const std::string& name : names) {
    const std::string key = " " + name + "=\"";
    const auto at = view.out.find(key);
    found[name] = at == std::string::npos
                      ? std::string("(none)")
                      : view.out.substr(at + key.size(), view.out.find('"', at + key.size()) - at - key.size());
  }
  fs::remove(copy);
  fs::remove(frame);
  return found;
}

/// The program under test: build/Brenvale, or the command line that
/// BRENVALE_BIN gives (words split on blanks), such as
/// "/usr/lib/wine/wine64 build-win/Brenvale.exe" for the Windows build.
struct Program {
  std::string exe;
  std::vector<std::string> lead;  ///< words before the program's own arguments

  std::vector<std::string> with(const std::vector<std::string>& args) const {
    std::vector<std::string> all = lead;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

inline const Program& program_under_test() {
  static const Program p = [] {
    Program out{BRENVALE_BINARY, {}};
    const char* bin = std::getenv("BRENVALE_BIN");
    if (!bin || !*bin) return out;
    std::istringstream words(bin);
    std::vector<std::string> all;
    for (std::string w; words >> w;) all.push_back(w);
    out.exe = all.front();
    out.lead.assign(all.begin() + 1, all.end());
    return out;
  }();
  return p;
}

/// Whether the program under test is the Windows build run under wine.
inline bool under_wine() { return program_under_test().exe.find("wine") != std::string::npos; }

/// Skips a test that cannot run against the Windows build under wine.
#define SKIP_UNDER_WINE(why)              \
  do {                                     \
    if (under_wine()) GTEST_SKIP() << why; \
  } while (0)

class BrenvaleTest : public ::testing::Test {
 protected:
  platform::Server server;
  fs::path dir;

  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("brenvale-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  /// The environment that points the program at the local platform.
  Env platform_env() const {
    return {{"SSL_CERT_FILE", server.ca_file()},
            {"BRENVALE_PLATFORM_HOST", server.host()},
            {"BRENVALE_PAGE_PAUSE_MS", "0"},
            {"BRENVALE_RETRY_DELAY_MS", "1"},
            // The pauses after refusals in thousandths: the longest lasts 0.9 s.
            {"BRENVALE_PACE_SCALE", "0.001"}};
  }

  /// Runs build/Brenvale in the scratch folder.
  RunResult run(std::vector<std::string> args, Env extra = {}) {
    RunOptions o;
    o.env = platform_env();
    for (auto& kv : extra) o.env.push_back(std::move(kv));
    o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    o.cwd = dir.string();
    o.timeout = std::chrono::seconds(240);
    RunResult r = run_program(program_under_test().exe, program_under_test().with(args), o);
    // On a loaded machine wine now and then ends a start with status 1
    // before the program's first line (seen once in hundreds of runs; the
    // program itself writes a line for every failure, a search without a
    // match included, and a run with a link prints the banner first). Such
    // a start did nothing: try it once more, and say so in the test's log.
    if (under_wine() && r.exit_code != 0 && r.out.empty() && r.err.empty()) {
      std::cerr << "wine ended a start with status " << r.exit_code << " and no output; starting it again\n";
      r = run_program(program_under_test().exe, program_under_test().with(args), o);
    }
    return r;
  }

  /// Runs build/Brenvale with every request sent through the forward proxy
  /// on `port` (a platform::Tunnel), so the media hosts' names reach the
  /// local platform.
  RunResult run_through(int port, std::vector<std::string> args) {
    return run(std::move(args),
               {{"https_proxy", "http://127.0.0.1:" + std::to_string(port)}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  }

  /// The first column of the first row `query` gives in the record of
  /// `folder`; -1 when it gives none.
  static long long count_sql(const fs::path& folder, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open((folder / "brenvale-archive.db").string().c_str(), &db);
    sqlite3_stmt* q = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }

  /// A history link on this platform with secret-looking query values.
  std::string history_url(const std::string& tail = "#wechat_redirect") const {
    return server.base() +
           "/mp/profile_ext?action=home&__biz=QklaMTIz&scene=124&uin=U3VwZXJTZWNyZXRVaW4=" +
           "&key=SECRETKEY0123&devicetype=Windows+10&pass_ticket=SECRETPASS456" + tail;
  }

  /// Answers the history page and the list pages on /mp/profile_ext.
  void serve_profile(platform::Reply history, std::function<platform::Reply(const platform::Recorded&)> list) {
    server.route("/mp/profile_ext", [history, list](const platform::Recorded& r) {
      auto a = r.query.find("action");
      if (a != r.query.end() && a->second == "home") return history;
      return list(r);
    });
  }

  /// A plain history page with the given Set-Cookie values and token line.
  static platform::Reply history_page(std::vector<std::string> cookies, const std::string& token) {
    platform::Reply h;
    for (auto& c : cookies) h.headers.emplace_back("Set-Cookie", std::move(c));
    h.body = "<html><script>\nvar x = 1;\nwindow.appmsg_token = \"" + token + "\";\n</script></html>";
    return h;
  }

  /// Answers every request on `path` with the same reply.
  void serve_fixed(const std::string& path, platform::Reply reply) {
    server.route(path, [reply = std::move(reply)](const platform::Recorded&) { return reply; });
  }

  /// A reply with just a body.
  static platform::Reply body_reply(std::string body) {
    platform::Reply rep;
    rep.body = std::move(body);
    return rep;
  }

  /// A redirect to `location`.
  static platform::Reply redirect_reply(std::string location, int status = 302) {
    platform::Reply rep;
    rep.status = status;
    rep.headers = {{"Location", std::move(location)}};
    return rep;
  }

  /// Article address on this platform.
  std::string article_url(int mid, int idx = 1) const {
    return server.base() + "/s?__biz=QklaMTIz&mid=" + std::to_string(mid) + "&idx=" + std::to_string(idx) +
           "&sn=abc" + std::to_string(mid) + "&chksm=99";
  }

  /// Serves `pages` (offset -> list body) on getmsg requests; other offsets get an error.
  void serve_list_pages(const std::map<std::string, std::string>& pages,
                        platform::Reply history = history_page({"wxuin=1; Path=/"}, "TOKEN")) {
    serve_profile(history, [pages](const platform::Recorded& r) {
      platform::Reply rep;
      rep.content_type = "application/json";
      auto off = r.query.find("offset");
      auto it = off == r.query.end() ? pages.end() : pages.find(off->second);
      rep.body = it == pages.end() ? R"({"ret":-1,"errmsg":"no such page"})" : it->second;
      return rep;
    });
  }
};

}  // namespace e2e
