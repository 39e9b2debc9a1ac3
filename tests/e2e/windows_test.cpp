// What a Windows user would lose if names, folders and settings were handled
// as on Linux alone: titles Windows refuses or changes, names and paths past
// the length limits, Chinese folders and links, the system proxy, and the
// Windows build saving exactly the bytes the Linux build saves. The name
// tests run on both systems (the rule is the same everywhere); the others
// need the Windows build (make test-windows) and skip elsewhere.
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class WindowsTest : public BrenvaleTest {
 protected:
  // One list page whose articles have these titles, at article_url(1...),
  // each page naming its own number.
  void serve_titles(const std::vector<std::string>& titles) {
    json m = json::array();
    for (std::size_t i = 0; i < titles.size(); ++i) m.push_back(list_message(article_url(int(i) + 1), titles[i]));
    serve_list_pages({{"0", list_page(m, long(titles.size()), 0)}});
    server.route("/s", [](const platform::Recorded& r) {
      return body_reply("<html><body>page " + r.query.at("mid") + "</body></html>");
    });
  }
  static std::string page(int n) { return "<html><body>page " + std::to_string(n) + "</body></html>"; }

  // The shell command for a tmux pane that runs, in the scratch folder with
  // the platform's environment and wine's, the wine loader with `words`
  // (the program and its arguments, or cmd). Started in a terminal, a
  // Windows program gets a console of wine's own. With `ca_windows_path`
  // the CA file is named as Windows names it (a path from / would be on
  // the current drive, which cmd may change).
  std::string console_command(const std::vector<std::string>& words, bool ca_windows_path = false) const {
    auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    std::string command = "cd " + quoted(dir.string()) + " && env";
    for (const auto& [k, v] : platform_env())
      command += " " + quoted(k + "=" + (ca_windows_path && k == "SSL_CERT_FILE" ? "Z:" + v : v));
    for (const char* k : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"})
      if (const char* v = std::getenv(k)) command += " " + quoted(std::string(k) + "=" + v);
    command += " " + quoted(program_under_test().exe);
    for (const auto& w : words) command += " " + quoted(w);
    return command;
  }

  // Runs a Windows command (reg.exe and the like) with the wine loader
  // that runs the program, so in the same prefix.
  void windows_command(const std::vector<std::string>& words) {
    RunResult r = run_program(program_under_test().exe, words);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

// A tmux server of a test's own, ended with the test.
struct TmuxSession {
  std::string tmux, socket;
  ~TmuxSession() { run_program(tmux, {"-L", socket, "kill-server"}); }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(WindowsTest, TitlesWindowsRefusesOrChangesAreSavedUnderNamesItKeeps) {
  const std::string long_chinese = repeat("汉", 90);  // 270 bytes: over 255 with .html
  const struct {
    std::string title;
    std::string file;  // the name on disk, byte for byte
  } cases[] = {
      {"CON", "_CON.html"},
      {"aux.old", "_aux.old.html"},
      {"Com1", "_Com1.html"},
      {"lpt9 ", "_lpt9 .html"},
      {"Notes...", "Notes....html"},
      {"trailing  ", "trailing  .html"},
      {std::string("tab\there\x01"), "tabhere.html"},
      {"公众号文章：第一期", "公众号文章：第一期.html"},
      {long_chinese, repeat("汉", 83) + ".html"},
  };
  std::vector<std::string> titles;
  for (const auto& c : cases) titles.push_back(c.title);
  serve_titles(titles);
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    want.insert(cases[i].file);
    EXPECT_EQ(read_file(dir / cases[i].file), page(int(i) + 1)) << cases[i].file;
    EXPECT_NE(r.out.find("：" + cases[i].file + "\n"), std::string::npos) << cases[i].file;
  }
  const auto got = article_files(dir);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST_F(WindowsTest, ChineseFoldersAndPathsPastTwoHundredSixtyCharacters) {
  const std::string chinese_folder = "公众号/";
  // 140 characters: with the title, the page's path is past 260 UTF-16
  // units, while the record's (the folder and brenvale-archive.db) stays
  // within the 512 bytes the system's SQLite takes on Linux.
  const std::string deep_folder = repeat("深", 70) + "/" + repeat("层", 70) + "/";
  fs::create_directories(dir / fs::u8path(chinese_folder));
  fs::create_directories(dir / fs::u8path(deep_folder));
  const std::string title = repeat("长标题", 27);  // 81 characters
  serve_titles({title});
  for (const std::string& prefix : {chinese_folder, deep_folder, (dir / fs::u8path(deep_folder)).string()}) {
    SCOPED_TRACE(prefix);
    server.clear();
    RunResult r = run({"-p", prefix, history_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const fs::path saved = (prefix[0] == '/' ? fs::path() : dir) / fs::u8path(prefix + title + ".html");
    EXPECT_EQ(read_file(saved), page(1));
    EXPECT_NE(r.out.find("正在下载（0/-1）：" + prefix + title + ".html\n"), std::string::npos) << r.out;
    const fs::path folder = (prefix[0] == '/' ? fs::path() : dir) / fs::u8path(prefix);
    EXPECT_EQ(read_record(folder).at("articles").size(), 1u);
  }
  // The absolute one, as Windows sees it (Z:\tmp\...\深...\层...\长标题...html),
  // is well past 260 characters.
  EXPECT_GT(fs::absolute(dir / fs::u8path(deep_folder + title + ".html")).u16string().size(), 260u);
}

TEST_F(WindowsTest, ALinkWithChineseCharactersAndAmpersandsArrivesWhole) {
  serve_titles({"一"});
  const std::string link = history_url("&scene=来自收藏#wechat_redirect");
  RunResult r = run({link});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("&scene=来自收藏#wechat_redirect"), std::string::npos) << r.out;
  const auto history = server.requests_to("/mp/profile_ext");
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].query.at("devicetype"), "Windows 10");
  EXPECT_EQ(read_file(dir / "一.html"), page(1));
}

TEST_F(WindowsTest, SavesTheSameBytesAsTheLinuxBuild) {
  if (!under_wine()) GTEST_SKIP() << "compares the Windows build with this one: make test-windows runs it";
  platform::AccountOptions account;  // the demo's account (scripts/demo.sh)
  account.articles = 36;
  account.per_message = 3;
  account.page_size = 4;
  account.article_bytes = 150000;
  platform::install_account(server, account);
  fs::create_directories(dir / "linux");
  fs::create_directories(dir / "windows");
  RunOptions o;
  o.env = platform_env();
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  o.cwd = dir.string();
  o.timeout = 240s;
  // With -md: the two builds parse pages with the same gumbo and write
  // the same Markdown.
  RunResult on_linux = run_program(BRENVALE_BINARY, {"-md", "-p", "linux/", platform::history_link(server)}, o);
  RunResult on_windows = run({"-md", "-p", "windows/", platform::history_link(server)});
  EXPECT_EQ(on_linux.exit_code, 0) << on_linux.err;
  EXPECT_EQ(on_windows.exit_code, 0) << on_windows.err;
  EXPECT_EQ(on_windows.err, on_linux.err);
  const auto names = files_in(dir / "linux");
  EXPECT_GT(names.size(), 10u);
  EXPECT_EQ(files_in(dir / "windows"), names);
  // Every page (27 originals of the 36) has its Markdown beside it.
  auto count = [&](const char* ending) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
  };
  EXPECT_EQ(count(".md"), 27);
  EXPECT_EQ(count(".html"), 27 + 1);  // and index.html
  const std::string record = "brenvale-archive.db";
  for (const auto& n : names) {
    if (n == record) continue;
    EXPECT_TRUE(read_file(dir / "windows" / n) == read_file(dir / "linux" / n)) << n;
  }
  // The records differ only in when, and so in which order, the articles were saved.
  auto without_times = [&](const char* side) {
    std::map<std::string, json> by_key;
    const json record = read_record(dir / side);
    for (json e : record.at("articles")) {
      e.erase("saved_at");
      by_key[e.at("key").get<std::string>()] = e;
    }
    return by_key;
  };
  EXPECT_EQ(without_times("windows"), without_times("linux"));

  // -epub: from the same archive the exe makes the same book, byte for byte.
  auto book_of = [&](const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string line = r.out.substr(0, r.out.find_first_of("\r\n"));
    EXPECT_TRUE(line.ends_with(".epub")) << r.out;
    return read_file(dir / line);
  };
  const std::string windows_book = book_of(run({"-epub", "-p", "linux/"}));
  const RunResult linux_run = run_program(BRENVALE_BINARY, {"-epub", "-p", "linux/"}, o);
  const std::string linux_book = book_of(linux_run);
  EXPECT_GT(linux_book.size(), 10000u);
  EXPECT_TRUE(windows_book == linux_book) << windows_book.size() << " bytes from the exe, " << linux_book.size()
                                          << " from this build";
}

// Tests that change a setting every run of the program reads (the wine
// prefix's registry is one for all tests): ctest runs this suite alone, so a
// test running beside it never goes through its proxy (CMakeLists.txt).
class SystemSettingsTest : public WindowsTest {};

TEST_F(SystemSettingsTest, TheUsersSystemProxyCarriesTheRunWhenNoVariableNamesOne) {
  if (!under_wine()) GTEST_SKIP() << "the system proxy is a Windows setting: make test-windows runs it";
  const char* tinyproxy = "/usr/bin/tinyproxy";
  if (!fs::exists(tinyproxy)) GTEST_SKIP() << tinyproxy << " is missing (Debian package tinyproxy)";
  serve_titles({"一", "二"});
  const fs::path conf_dir = dir.parent_path() / (dir.filename().string() + "-tinyproxy");
  fs::create_directories(conf_dir);
  const int port = [] {
    platform::Server probe;  // a port the system just gave out and that is free again
    return probe.port();
  }();
  const fs::path log_file = conf_dir / "tinyproxy.log";
  std::ofstream(conf_dir / "tinyproxy.conf")
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\n"
      << "ConnectPort " << server.port() << "\nLogFile \"" << log_file.string() << "\"\nLogLevel Connect\n";
  RunOptions to;
  to.timeout = 120s;
  Spawned proxy(tinyproxy, {"-d", "-c", (conf_dir / "tinyproxy.conf").string()}, to);
  std::this_thread::sleep_for(500ms);

  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  windows_command({"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
  windows_command({"reg", "add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                   "http=127.0.0.1:" + std::to_string(port) + ";https=127.0.0.1:" + std::to_string(port), "/f"});
  windows_command({"reg", "add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "*.example.invalid", "/f"});
  const std::string connect_line = "CONNECT " + server.host() + " ";
  RunResult via = run({history_url()});
  const int proxied = count_of(read_file(log_file), connect_line);

  // The bypass list: the platform's host is passed by.
  windows_command({"reg", "add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                   "*.example.invalid;" + platform::Host_name(), "/f"});
  RunResult bypassed = run({history_url()});
  const int after_bypass = count_of(read_file(log_file), connect_line);

  // A proxy variable wins over the system's setting.
  windows_command({"reg", "add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "", "/f"});
  RunResult env = run({history_url()}, {{"https_proxy", "http://127.0.0.1:1"}});

  windows_command({"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  proxy.signal(SIGTERM);
  proxy.finish();

  EXPECT_EQ(via.exit_code, 0) << via.err;
  EXPECT_GT(proxied, 0) << read_file(log_file);
  EXPECT_EQ(bypassed.exit_code, 0) << bypassed.err;
  EXPECT_EQ(after_bypass, proxied) << read_file(log_file);
  EXPECT_EQ(env.exit_code, 1);
  EXPECT_NE(env.err.find("无法获取历史消息页面"), std::string::npos) << env.err;
  std::error_code ec;
  fs::remove_all(conf_dir, ec);
}

TEST_F(WindowsTest, CtrlCInAConsoleLeavesOnlyWholePagesAndStatus130) {
  if (!under_wine()) GTEST_SKIP() << "a Windows console's Ctrl+C: make test-windows runs it (Linux: FaultsTest)";
  const char* tmux = "/usr/bin/tmux";
  if (!fs::exists(tmux)) GTEST_SKIP() << tmux << " is missing (Debian package tmux)";
  // A console of wine's own needs a terminal: tmux gives one, and its
  // send-keys types the Ctrl+C.
  platform::AccountOptions account;
  account.articles = 60;
  account.article_bytes = 2000000;
  account.latency = 200ms;
  account.non_original_every = 0;
  platform::install_account(server, account);
  fs::create_directories(dir / "out");
  const std::string socket = "brenvale-" + dir.filename().string();
  std::string command = console_command(program_under_test().with({"-p", "out/", platform::history_link(server)}));
  // The pane outlives the program, so its screen can still be read when the
  // program ended early.
  command += "; echo $? > status; sleep 300";
  RunResult started = run_program(tmux, {"-L", socket, "new-session", "-d", "-x", "160", "-y", "40", command});
  ASSERT_EQ(started.exit_code, 0) << started.err;

  auto html_count = [&] {
    int n = 0;
    for (const auto& f : files_in(dir / "out")) n += f.ends_with(".html");
    return n;
  };
  for (int i = 0; i < 600 && html_count() < 8 && !fs::exists(dir / "status"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(html_count(), 8);
  // The console shows the Chinese lines as text.
  const RunResult screen = run_program(tmux, {"-L", socket, "capture-pane", "-p", "-S", "-200"});
  EXPECT_NE(screen.out.find("获取到Cookie："), std::string::npos) << screen.out;
  EXPECT_NE(screen.out.find("正在下载（0/-1）："), std::string::npos) << screen.out;
  run_program(tmux, {"-L", socket, "send-keys", "C-c"});
  for (int i = 0; i < 300 && !fs::exists(dir / "status"); ++i) std::this_thread::sleep_for(100ms);
  // The run ended as it ends by itself, short of its completion line.
  const RunResult end = run_program(tmux, {"-L", socket, "capture-pane", "-p", "-S", "-200"});
  run_program(tmux, {"-L", socket, "kill-server"});
  EXPECT_NE(end.out.find("已中断：再次运行时加上 -u 可继续"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("篇，跳过0篇，失败"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("下载完毕"), std::string::npos) << end.out;
  EXPECT_TRUE(fs::exists(dir / "out" / "index.html"));

  EXPECT_EQ(read_file(dir / "status"), "130\n");
  const int saved = html_count();
  EXPECT_LT(saved, 60);
  for (const auto& f : article_files(dir / "out")) {
    EXPECT_TRUE(f.ends_with(".html")) << "left behind: " << f;
    const std::string page = read_file(dir / "out" / f);
    EXPECT_NE(page.find("</html>"), std::string::npos) << f << " is not whole";
  }
  // The record, when one was written, is whole and names only files that are there.
  if (fs::exists(dir / "out" / "brenvale-archive.db")) {
    bool ok = false;
    const json record = read_record(dir / "out", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record_integrity(dir / "out"), "ok");
    for (const json& e : record.at("articles"))
      EXPECT_TRUE(fs::exists(dir / "out" / fs::u8path(e.at("file").get<std::string>()))) << e.dump();
  }
}

TEST_F(WindowsTest, AProgramAloneInItsConsoleWaitsForEnterBeforeItEnds) {
  if (!under_wine()) GTEST_SKIP() << "a console of the program's own is Windows's: make test-windows runs it";
  const char* tmux = "/usr/bin/tmux";
  if (!fs::exists(tmux)) GTEST_SKIP() << tmux << " is missing (Debian package tmux)";
  // Started straight from a terminal, wine gives the program a console that
  // no other Windows process shares, which is what Explorer gives a
  // double-clicked program: GetConsoleProcessList answers 1 in both. (From
  // cmd it answers more; TheReleaseZipRunsFromAChineseFolderAsTypedInCmd
  // checks that nothing waits there, and every piped run here has no
  // console at all.) Each way the program can end waits the same.
  const struct {
    std::vector<std::string> args;
    std::string shown;  // its last line
    int status;
  } cases[] = {
      {{"-img"}, "-find 文字 ", 0},
      {{"-n", "3", "http://h/x?__biz=X&mid=1"}, "历史消息链接", 1},
      {{"-find", "雨", "-p", "missing/"}, "没有存档", 2},
  };
  const std::string prompt = "按回车键关闭窗口";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string status = "status-" + std::to_string(i);
    const std::string command =
        console_command(program_under_test().with(c.args)) + "; echo $? > " + status + "; sleep 300";
    const std::string socket = "brenvale-alone-" + std::to_string(i) + "-" + dir.filename().string();
    RunResult started = run_program(tmux, {"-L", socket, "new-session", "-d", "-x", "200", "-y", "50", command});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const TmuxSession session{tmux, socket};
    auto screen = [&] { return run_program(tmux, {"-L", socket, "capture-pane", "-p", "-J", "-S", "-200"}).out; };
    std::string shown;
    for (int tries = 0; tries < 600 && shown.find(prompt) == std::string::npos; ++tries) {
      std::this_thread::sleep_for(100ms);
      shown = screen();
    }
    ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
    // The prompt comes after everything the program said, and the program
    // is still there.
    EXPECT_LT(shown.find(c.shown), shown.find(prompt)) << shown;
    EXPECT_EQ(count_of(shown, prompt), 1) << shown;
    EXPECT_FALSE(fs::exists(dir / status)) << shown;
    run_program(tmux, {"-L", socket, "send-keys", "Enter"});
    for (int tries = 0; tries < 300 && !fs::exists(dir / status); ++tries) std::this_thread::sleep_for(100ms);
    // Enter ends it with the status it had.
    EXPECT_EQ(read_file(dir / status), std::to_string(c.status) + "\n") << screen();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WindowsTest, TheReleaseZipRunsFromAChineseFolderAsTypedInCmd) {
  if (!under_wine()) GTEST_SKIP() << "the release zip is for Windows: make test-windows runs it";
  const char* dist = std::getenv("BRENVALE_DIST_DIR");
  const char* wine_prefix = std::getenv("WINEPREFIX");
  if (!dist || !wine_prefix) GTEST_SKIP() << "make test-windows names the zip's folder and the wine prefix";
  const char* tmux = "/usr/bin/tmux";
  if (!fs::exists(tmux)) GTEST_SKIP() << tmux << " is missing (Debian package tmux)";
  const fs::path zip = fs::path(dist) / (std::string("Brenvale-") + BRENVALE_VERSION + "-windows-x64.zip");
  ASSERT_TRUE(fs::exists(zip)) << zip << " is missing: make dist builds it";

  // Unpacked as a user would, into C:\发布 测试 <n>\Brenvale 工具\ of the prefix.
  const std::string top = "发布 测试 " + dir.filename().string().substr(std::string("brenvale-e2e-").size());
  const fs::path drive_c = fs::path(wine_prefix) / "drive_c";
  const fs::path folder = drive_c / fs::u8path(top) / fs::u8path("Brenvale 工具");
  fs::create_directories(folder);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{drive_c / fs::u8path(top)};
  RunResult unpacked = run_program("/usr/bin/python3", {"-m", "zipfile", "-e", zip.string(), folder.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  ASSERT_TRUE(fs::exists(folder / "Brenvale.exe"));

  platform::AccountOptions account;
  account.articles = 6;
  account.non_original_every = 0;
  platform::install_account(server, account);

  // cmd.exe in a console of its own (tmux gives wine one), the lines typed
  // key by key. A command line handed to `wine cmd /c` from here would not
  // do: wine writes the quotes of its arguments as \" into the Windows
  // command line, so cmd.exe would not see the quotes a user types.
  const std::string socket = "brenvale-zip-" + dir.filename().string();
  // The CA file as Windows names it: cmd moves to drive C:.
  const std::string command = console_command({"cmd"}, true) + "; sleep 300";
  RunResult started = run_program(tmux, {"-L", socket, "new-session", "-d", "-x", "200", "-y", "50", command});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const TmuxSession session{tmux, socket};
  auto screen = [&] { return run_program(tmux, {"-L", socket, "capture-pane", "-p", "-J", "-S", "-500"}).out; };
  auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  auto type = [&](const std::string& line) {
    run_program(tmux, {"-L", socket, "send-keys", "-l", line});
    run_program(tmux, {"-L", socket, "send-keys", "Enter"});
  };
  const std::string windows_folder = "C:\\" + top + "\\Brenvale 工具";
  ASSERT_TRUE(wait_for([&] { return screen().find(">") != std::string::npos; }, 60s)) << screen();
  type("cd /d \"" + windows_folder + "\"");
  ASSERT_TRUE(wait_for([&] { return screen().find(windows_folder + ">") != std::string::npos; }, 30s)) << screen();

  type("Brenvale.exe --version");
  type("echo %ERRORLEVEL%> version-status.txt");
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder / "version-status.txt"); }, 60s)) << screen();

  type("mkdir \"存档 一\"");
  type("Brenvale.exe -p \"存档 一/\" \"" + platform::history_link(server) + "\"");
  type("echo %ERRORLEVEL%> archive-status.txt");
  ASSERT_TRUE(wait_for([&] { return fs::exists(folder / "archive-status.txt"); }, 180s)) << screen();
  const std::string shown = screen();

  EXPECT_EQ(read_file(folder / "version-status.txt"), "0\r\n");
  EXPECT_NE(shown.find("\nBrenvale " + std::string(BRENVALE_VERSION) + "\n"), std::string::npos) << shown;
  EXPECT_EQ(read_file(folder / "archive-status.txt"), "0\r\n") << shown;
  EXPECT_NE(shown.find("保存到存档 一/处"), std::string::npos) << shown;
  EXPECT_NE(shown.find(counts_line(6, 0, 0)), std::string::npos) << shown;
  EXPECT_NE(shown.find("下载完毕"), std::string::npos) << shown;
  // Started from cmd, the program shares cmd's console and never waits.
  EXPECT_EQ(shown.find("按回车键关闭窗口"), std::string::npos) << shown;
  const fs::path archive = folder / fs::u8path("存档 一");
  int pages = 0;
  for (const auto& f : article_files(archive)) pages += f.ends_with(".html");
  EXPECT_EQ(pages, 6);
  for (const auto& f : archive_files()) EXPECT_TRUE(fs::exists(archive / f)) << f;
}

// The current user's Internet Settings value `name` as `reg query` shows
// it ("0x1", "127.0.0.1:8080"), "" when it is not there.
std::string internet_setting(const std::string& name) {
  const RunResult r = run_program(program_under_test().exe,
                                  {"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                   "/v", name});
  std::smatch m;
  const std::string out = r.out;
  if (!std::regex_search(out, m, std::regex(name + "\\s+REG_\\w+\\s+([^\\r\\n]*)"))) return "";
  return m[1].str();
}

// Whether the current user's Root store holds the certificate with this
// SHA-1 thumbprint (wine keeps that store in the registry, as Windows does).
bool in_user_root_store(const std::string& sha1) {
  return run_program(program_under_test().exe,
                     {"reg", "query", "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + sha1})
             .exit_code == 0;
}

// The trace files of running or killed captures in the wine prefix
// (%LOCALAPPDATA%\Brenvale\capture-<pid>.txt) and their text.
std::map<std::string, std::string> capture_traces() {
  std::map<std::string, std::string> out;
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix) return out;
  std::error_code ec;
  for (const auto& user : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users", ec)) {
    const fs::path folder = user.path() / "AppData" / "Local" / "Brenvale";
    if (!fs::is_directory(folder)) continue;
    for (const auto& f : fs::directory_iterator(folder))
      if (f.path().filename().string().rfind("capture-", 0) == 0) out[f.path().string()] = read_file(f.path());
  }
  return out;
}

// -capture -sysproxy on Windows: the CA is in the current user's Root store
// and the system proxy points at the capture for as long as it runs, the
// run's trace file says so, and both are undone however the run ends: by
// itself (the time limit), by Ctrl+C in its console, or killed, when the
// next run puts them back.
TEST_F(SystemSettingsTest, TheCaptureSetsTheSystemProxyAndPutsItBackHoweverItEnds) {
  if (!under_wine()) GTEST_SKIP() << "the system proxy and the Root store are Windows's: make test-windows runs it";
  const char* tmux = "/usr/bin/tmux";
  if (!fs::exists(tmux)) GTEST_SKIP() << tmux << " is missing (Debian package tmux)";
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  enum class End { time_limit, ctrl_c, killed };
  for (const End end : {End::time_limit, End::ctrl_c, End::killed}) {
    SCOPED_TRACE(int(end));
    // What the user had: a proxy that is off, and its address.
    windows_command({"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
    windows_command({"reg", "add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "http=10.9.8.7:3128", "/f"});
    ASSERT_TRUE(capture_traces().empty());

    const std::string wait_s = end == End::time_limit ? "8" : "120";
    std::unique_ptr<Spawned> spawned;
    std::unique_ptr<TmuxSession> session;
    const fs::path out_file = dir / "capture-out.txt";
    if (end == End::ctrl_c) {
      // Ctrl+C reaches a program in a console: tmux gives wine a terminal.
      const std::string socket = "brenvale-capture-" + dir.filename().string();
      std::string command = console_command(program_under_test().with({"-capture", "-sysproxy"}));
      command.replace(command.find(" env "), 5, " env BRENVALE_CAPTURE_WAIT_S=" + wait_s + " ");
      command += " > capture-out.txt 2> capture-err.txt; echo $? > status; sleep 300";
      ASSERT_EQ(run_program(tmux, {"-L", socket, "new-session", "-d", "-x", "200", "-y", "50", command}).exit_code, 0);
      session = std::make_unique<TmuxSession>();  // not a copy: each kills the server when it goes
      session->tmux = tmux;
      session->socket = socket;
    } else {
      RunOptions o;
      o.env = platform_env();
      o.env.push_back({"BRENVALE_CAPTURE_WAIT_S", wait_s});
      o.cwd = dir.string();
      o.timeout = 120s;
      spawned = std::make_unique<Spawned>(program_under_test().exe,
                                          program_under_test().with({"-capture", "-sysproxy"}), o);
    }
    auto output = [&] { return spawned ? spawned->output() : read_file(out_file); };
    for (int i = 0; i < 300 && output().find("正在等待微信打开历史消息") == std::string::npos; ++i)
      std::this_thread::sleep_for(100ms);
    const std::string shown = output();
    ASSERT_NE(shown.find("正在等待微信打开历史消息"), std::string::npos) << shown;
    std::smatch port, sha1;
    ASSERT_TRUE(std::regex_search(shown, port, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << shown;
    ASSERT_TRUE(std::regex_search(shown, sha1, std::regex("指纹 ([0-9A-F]{40})"))) << shown;
    EXPECT_NE(shown.find("第一步：系统代理已设为 127.0.0.1:" + port[1].str()), std::string::npos) << shown;

    // While it waits: the CA is trusted, the system proxy is the
    // capture's, and the trace file holds the CA's thumbprint and what it
    // replaced.
    EXPECT_TRUE(in_user_root_store(sha1[1].str()));
    EXPECT_EQ(internet_setting("ProxyEnable"), "0x1");
    EXPECT_EQ(internet_setting("ProxyServer"), "127.0.0.1:" + port[1].str());
    const auto traces = capture_traces();
    ASSERT_EQ(traces.size(), 1u);
    const std::string trace = traces.begin()->second;
    EXPECT_NE(trace.find("ca=" + sha1[1].str() + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("proxy=127.0.0.1:" + port[1].str() + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("enable_before=0\nserver_before=http=10.9.8.7:3128\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("PRIVATE"), std::string::npos) << trace;

    std::string err;
    if (end == End::time_limit) {
      RunResult r = spawned->finish();
      EXPECT_EQ(r.exit_code, 1);
      err = r.err;
    } else if (end == End::ctrl_c) {
      run_program(tmux, {"-L", session->socket, "send-keys", "C-c"});
      for (int i = 0; i < 300 && !fs::exists(dir / "status"); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(read_file(dir / "status"), "130\n");
      EXPECT_NE(read_file(out_file).find("已保存0篇，跳过0篇，失败0篇"), std::string::npos) << read_file(out_file);
      err = read_file(dir / "capture-err.txt");
    } else {
      spawned->signal(SIGKILL);
      spawned->finish();
      // Killed, it left both: the next run (any run) puts them back first.
      EXPECT_EQ(internet_setting("ProxyServer"), "127.0.0.1:" + port[1].str());
      EXPECT_TRUE(in_user_root_store(sha1[1].str()));
      EXPECT_EQ(capture_traces().size(), 1u);
      RunResult next = run({"-capture"}, {{"BRENVALE_CAPTURE_WAIT_S", "1"}});
      EXPECT_EQ(count_of(next.err, "上次被强行结束的抓取改动了系统代理：已恢复原来的设置"), 1) << next.err;
      EXPECT_EQ(count_of(next.err, "上次被强行结束的抓取留下了 1 个证书“Brenvale capture CA”：已从受信任根证书中删除"), 1)
          << next.err;
      EXPECT_EQ(next.exit_code, 1);  // then the time limit
    }
    if (end != End::killed) {
      EXPECT_EQ(err.find("无法"), std::string::npos) << err;
    }
    EXPECT_FALSE(in_user_root_store(sha1[1].str()));
    EXPECT_EQ(internet_setting("ProxyEnable"), "0x0");
    EXPECT_EQ(internet_setting("ProxyServer"), "http=10.9.8.7:3128");
    EXPECT_TRUE(capture_traces().empty());
    std::error_code ec;
    fs::remove(dir / "status", ec);
    fs::remove(out_file, ec);
  }
  // A proxy the user did not have is taken away again, not left empty.
  windows_command({"reg", "delete", key, "/v", "ProxyServer", "/f"});
  windows_command({"reg", "delete", key, "/v", "ProxyEnable", "/f"});
  {
    RunOptions o;
    o.env = platform_env();
    o.env.push_back({"BRENVALE_CAPTURE_WAIT_S", "60"});
    o.cwd = dir.string();
    o.timeout = 120s;
    Spawned p(program_under_test().exe, program_under_test().with({"-capture", "-sysproxy"}), o);
    ASSERT_TRUE(p.wait_for_output("正在等待微信打开历史消息", 30s)) << p.output();
    EXPECT_EQ(internet_setting("ProxyEnable"), "0x1");
    p.signal(SIGKILL);
    p.finish();
    RunResult next = run({"-capture"}, {{"BRENVALE_CAPTURE_WAIT_S", "1"}});
    EXPECT_NE(next.err.find("已恢复原来的设置"), std::string::npos) << next.err;
  }
  EXPECT_EQ(internet_setting("ProxyEnable"), "");
  EXPECT_EQ(internet_setting("ProxyServer"), "");
  EXPECT_TRUE(capture_traces().empty());
}

}  // namespace
}  // namespace e2e
