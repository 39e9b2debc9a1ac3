// Where the browser is looked for and the command line it gets, for either
// system: the Windows build runs these under wine, where the places are
// Windows' own and the registry is wine's.
#include "outputs/pdf_browser.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(BrowserPlaces, EdgeThenChromeUnderEachProgramFolderThenTheRegistryOrPathOnLinux) {
  using P = Browser_place;
  struct Case {
    const char* what;
    bool windows;
    std::map<std::string, std::string> env;
    std::vector<P> places;
  };
  const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
  const std::vector<Case> cases = {
      {"Linux", false, {{"ProgramFiles", "C:\\Program Files"}},
       {{P::In_path, "chromium"}, {P::In_path, "chromium-browser"}, {P::In_path, "google-chrome"}}},
      {"64-bit Windows",
       true,
       {{"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"ProgramFiles", "C:\\Program Files\\"},
        {"LOCALAPPDATA", "C:\\Users\\用户\\AppData\\Local"}},
       {{P::File, "C:\\Program Files (x86)" + edge},
        {P::File, "C:\\Program Files" + edge},
        {P::File, "C:\\Users\\用户\\AppData\\Local" + edge},
        {P::App_path, "msedge.exe"},
        {P::File, "C:\\Program Files" + chrome},
        {P::File, "C:\\Program Files (x86)" + chrome},
        {P::File, "C:\\Users\\用户\\AppData\\Local" + chrome},
        {P::App_path, "chrome.exe"}}},
      {"one program folder, no user's folder",
       true,
       {{"ProgramFiles(x86)", "C:\\Program Files"}, {"ProgramFiles", "C:\\Program Files"}},
       {{P::File, "C:\\Program Files" + edge},
        {P::App_path, "msedge.exe"},
        {P::File, "C:\\Program Files" + chrome},
        {P::App_path, "chrome.exe"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Browser_places(c.windows, [&](const std::string& name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_EQ(got.size(), c.places.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.places[i].kind) << i;
      EXPECT_EQ(got[i].where, c.places[i].where) << i;
    }
  }
}

TEST(BrowserArguments, HeadlessOnItsPipesInAProfileOfItsOwnWithNoWayOut) {
  const std::string profile = On_windows() ? "C:\\Users\\用户 甲\\Temp\\brenvale-browser-1" : "/tmp/用户 甲/brenvale-browser-1";
  Pipe_numbers windows;
  windows.handles = true;
  windows.child_reads = "1234";
  windows.child_writes = "5678";
  for (const Pipe_numbers& pipes : {Pipe_numbers{}, windows}) {
    for (bool no_sandbox : {false, true}) {
      const std::vector<std::string> args = Browser_arguments(profile, pipes, no_sandbox);
      auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
      EXPECT_TRUE(has("--headless"));
      EXPECT_TRUE(has("--remote-debugging-pipe"));
      EXPECT_EQ(has("--remote-debugging-io-pipes=1234,5678"), pipes.handles);
      EXPECT_TRUE(has("--user-data-dir=" + profile));
      EXPECT_TRUE(has("--host-resolver-rules=MAP * ~NOTFOUND"));
      EXPECT_TRUE(has("--proxy-server=http://0.0.0.0:9"));
      EXPECT_TRUE(has("--proxy-bypass-list=<-loopback>"));
      EXPECT_EQ(has("--no-sandbox"), no_sandbox);
      EXPECT_EQ(args.back(), "about:blank");
    }
  }
  // Windows gets one line, split back into the same words by its rules.
  std::vector<std::string> line = {"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"};
  for (const std::string& a : Browser_arguments(profile, windows, false)) line.push_back(a);
  const std::string text = Windows_command_line(line);
  EXPECT_EQ(text.rfind("\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\" --headless "
                       "--remote-debugging-pipe --remote-debugging-io-pipes=1234,5678 ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" \"--host-resolver-rules=MAP * ~NOTFOUND\" "), std::string::npos) << text;
  EXPECT_NE(text.find(" \"--user-data-dir=" + profile + "\" about:blank"), std::string::npos) << text;
}

// Find_browser on this very system: a browser where it is looked for.
class FindBrowser : public ::testing::Test {
 protected:
  fs::path root;
  std::map<std::string, std::string> saved;
  const std::vector<std::string> names = {"BRENVALE_BROWSER", "PATH", "ProgramFiles", "ProgramFiles(x86)",
                                          "LOCALAPPDATA"};

  void SetUp() override {
    root = fs::temp_directory_path() / "brenvale-find-browser";
    fs::remove_all(root);
    fs::create_directories(root / "empty");
    for (const std::string& n : names) saved[n] = Environment_value(n);
    // Nothing where the system's own browsers would be.
    for (const std::string& n : names) Set_environment_value(n, n == "BRENVALE_BROWSER" ? "" : text(root / "empty"));
  }
  void TearDown() override {
    for (const auto& [n, v] : saved) Set_environment_value(n, v);
    fs::remove_all(root);
  }
  static std::string text(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  }
  static fs::path file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(FindBrowser, NamedFirstThenTheUsualPlacesInOrder) {
  Browser_search none = Find_browser();
  EXPECT_TRUE(none.path.empty());
  EXPECT_FALSE(none.named);
  EXPECT_NE(No_browser_line(none).find("BRENVALE_BROWSER"), std::string::npos);
  if (On_windows()) {
    // Each browser once in the one folder all three variables name, then the registry.
    EXPECT_EQ(none.looked.size(), 4u);
    EXPECT_EQ(none.looked.back(), "注册表 App Paths\\chrome.exe");
    // Chrome in the user's programs; Edge under Program Files comes first.
    Set_environment_value("LOCALAPPDATA", text(root / "local"));
    const fs::path chrome = file(root / "local" / "Google" / "Chrome" / "Application" / "chrome.exe");
    EXPECT_EQ(fs::path(fs::u8path(Find_browser().path)), chrome);
    Set_environment_value("ProgramFiles", text(root / "programs"));
    const fs::path edge = file(root / "programs" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    EXPECT_EQ(fs::path(fs::u8path(Find_browser().path)), edge);
    // The registry's App Paths name one where no folder has it.
    fs::remove(edge);
    fs::remove(chrome);
    const fs::path registered = file(root / "elsewhere" / "msedge.exe");
    // Through `reg import` of a file: a command line with quotes in it does
    // not survive wine's cmd.
    const std::string key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    std::string value;
    for (char c : registered.string()) value += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::ofstream(root / "add.reg") << "Windows Registry Editor Version 5.00\r\n\r\n[" << key << "]\r\n@=\"" << value << "\"\r\n";
    std::ofstream(root / "remove.reg") << "Windows Registry Editor Version 5.00\r\n\r\n[-" << key << "]\r\n";
    Set_environment_value("PATH", saved["PATH"]);  // where reg.exe is
    ASSERT_EQ(std::system(("reg import " + (root / "add.reg").string() + " >NUL 2>NUL").c_str()), 0);
    EXPECT_EQ(fs::path(fs::u8path(Find_browser().path)), registered);
    std::system(("reg import " + (root / "remove.reg").string() + " >NUL 2>NUL").c_str());
    EXPECT_EQ(Registered_app_path("msedge.exe"), "");
  } else {
    EXPECT_EQ(none.looked, (std::vector<std::string>{"chromium", "chromium-browser", "google-chrome"}));
    Set_environment_value("PATH", text(root / "a") + ":" + text(root / "b"));
    const fs::path chrome = file(root / "a" / "google-chrome");
    EXPECT_EQ(Find_browser().path, text(chrome));
    const fs::path chromium = file(root / "b" / "chromium-browser");
    EXPECT_EQ(Find_browser().path, text(chromium)) << "chromium-browser before google-chrome";
  }
  // BRENVALE_BROWSER is the user's word, there or not.
  const fs::path named = file(root / "mine" / "我的浏览器");
  Set_environment_value("BRENVALE_BROWSER", text(named));
  EXPECT_EQ(Find_browser().path, text(named));
  Set_environment_value("BRENVALE_BROWSER", text(root / "mine" / "没有"));
  const Browser_search missing = Find_browser();
  EXPECT_TRUE(missing.path.empty());
  EXPECT_TRUE(missing.named);
  EXPECT_NE(No_browser_line(missing).find(text(root / "mine" / "没有")), std::string::npos);
}

}  // namespace
