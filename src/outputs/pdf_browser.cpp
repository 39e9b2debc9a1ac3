#include "outputs/pdf_browser.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(between)) + p;
  return out;
}

}  // namespace

std::vector<Browser_place> Browser_places(bool windows, const std::function<std::string(const std::string&)>& env) {
  std::vector<Browser_place> places;
  if (!windows) {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
      places.push_back({Browser_place::In_path, name});
    return places;
  }
  struct Browser {
    const char* folder;
    const char* exe;
    const char* roots[3];
  };
  static const Browser browsers[] = {
      {"Microsoft\\Edge\\Application", "msedge.exe", {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}},
      {"Google\\Chrome\\Application", "chrome.exe", {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}},
  };
  for (const Browser& b : browsers) {
    std::vector<std::string> seen;
    for (const char* root : b.roots) {
      std::string base = env(root);
      if (base.empty()) continue;
      while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
      std::string path = base + "\\" + b.folder + "\\" + b.exe;
      // Program Files (x86) and Program Files are one folder on 32-bit systems.
      if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
      seen.push_back(path);
      places.push_back({Browser_place::File, std::move(path)});
    }
    places.push_back({Browser_place::App_path, b.exe});
  }
  return places;
}

Browser_search Find_browser() {
  Browser_search search;
  if (std::string named = Environment_value("BRENVALE_BROWSER"); !named.empty()) {
    search.named = true;
    search.looked.push_back(named);
    if (File_exists(named)) {
      search.path = named;
    } else if (named.find_first_of("/\\") == std::string::npos) {
      search.path = Find_in_path(named);
    }
    return search;
  }
  for (const Browser_place& place : Browser_places(On_windows(), Environment_value)) {
    std::string path;
    switch (place.kind) {
      case Browser_place::File:
        search.looked.push_back(place.where);
        if (File_exists(place.where)) path = place.where;
        break;
      case Browser_place::In_path:
        search.looked.push_back(place.where);
        path = Find_in_path(place.where);
        break;
      case Browser_place::App_path:
        search.looked.push_back("注册表 App Paths\\" + place.where);
        path = Registered_app_path(place.where);
        if (!path.empty() && !File_exists(path)) path.clear();
        break;
    }
    if (!path.empty()) {
      search.path = path;
      return search;
    }
  }
  return search;
}

std::string No_browser_line(const Browser_search& search) {
  if (search.named)
    return fmt::format("未生成 PDF：环境变量 BRENVALE_BROWSER 指明的浏览器 {} 不存在；请改为 Chromium 内核浏览器"
                       "（Edge、Chrome、Chromium）程序的完整路径。页面照常保存",
                       joined(search.looked, ""));
  return fmt::format("未生成 PDF：没有找到 Chromium 内核的浏览器（找过：{}）；请安装 Edge、Chrome 或 Chromium，"
                     "或用环境变量 BRENVALE_BROWSER 指明浏览器程序的完整路径。页面照常保存",
                     joined(search.looked, "、"));
}

std::vector<std::string> Browser_arguments(const std::string& profile, const Pipe_numbers& pipes, bool no_sandbox) {
  std::vector<std::string> args = {
      "--headless",
      "--remote-debugging-pipe",
  };
  if (pipes.handles) args.push_back(fmt::format("--remote-debugging-io-pipes={},{}", pipes.child_reads, pipes.child_writes));
  for (const char* a : {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--disable-gpu", "--disable-extensions",
                        "--disable-default-apps", "--disable-domain-reliability", "--disable-breakpad",
                        "--metrics-recording-only", "--no-pings", "--mute-audio", "--hide-scrollbars",
                        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
                        // No name resolves, and whatever asks for an address
                        // (the loopback's too) is sent to a proxy that is not there.
                        "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://0.0.0.0:9",
                        "--proxy-bypass-list=<-loopback>"})
    args.push_back(a);
  if (no_sandbox) args.push_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile);
  args.push_back("about:blank");
  return args;
}
