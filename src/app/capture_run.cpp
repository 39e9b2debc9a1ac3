#include "app/capture_run.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/run.hpp"
#include "archive/archive.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/url.hpp"
#include "net/capture_ca.hpp"
#include "net/proxy.hpp"
#include "pipeline/downloader.hpp"
#include "sources/capture.hpp"
#include "sources/history.hpp"

namespace {

// How long the capture waits for the client: 10 minutes, or
// BRENVALE_CAPTURE_WAIT_S seconds (tests).
std::chrono::seconds capture_wait() {
  if (const char* s = std::getenv("BRENVALE_CAPTURE_WAIT_S"); s && *s) {
    const long v = std::strtol(s, nullptr, 10);
    if (v > 0) return std::chrono::seconds(v);
  }
  return std::chrono::minutes(10);
}

std::string wait_words(std::chrono::seconds wait) {
  return wait.count() % 60 == 0 ? fmt::format("{} 分钟", wait.count() / 60) : fmt::format("{} 秒", wait.count());
}

// The CA's certificate where a client can be told to trust it (the key is
// never written): the temporary folder, removed at the run's end.
struct Ca_file {
  std::string path;
  ~Ca_file() {
    if (!path.empty()) Remove_file(path);
  }
};

// What the capture changed on the system (Windows: its CA in the user's
// Root store, the system proxy), undone when the run ends however it ends
// (Ctrl+C, Ctrl+Break and closing the console: os_windows.cpp undoes it).
struct System_traces {
  bool ca = false, proxy = false;
  ~System_traces() {
    if (proxy)
      if (std::string why = Restore_system_proxy(); !why.empty())
        Report_note(fmt::format("无法恢复原来的系统代理设置：{}；请在 Windows 的 设置 → 网络和 Internet → 代理 中查看", why));
    if (ca)
      if (std::string why = Untrust_capture_ca(); !why.empty())
        Report_note(fmt::format("无法从受信任根证书中删除本次的证书“{}”：{}；它 23 小时后失效，也可在 certmgr.msc 中删除",
                                kCaptureCaName, why));
  }
};

// Waits for a history link of `account` (any account when empty): others
// are refused with a line each, and waiting goes on until the deadline.
std::optional<Captured_link> wait_for_account(Capture_proxy& proxy, const std::string& account,
                                              std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (auto link = Wait_for_link(proxy, deadline)) {
    if (account.empty() || link->account == account) return link;
    Report_note("收到的是另一个公众号的历史消息链接，不予使用：请在微信中打开本次下载的公众号的历史消息");
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The CA's certificate written where the user (or the client) can be told
// to trust it and, where the system keeps a store of trusted roots, put
// there (traces.ca); false, with its line, when that fails.
bool offer_capture_ca(Capture_proxy& proxy, int port, Ca_file& ca_file, System_traces& traces) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("brenvale-capture-ca-{}.pem", port)).string();
  const Capture_ca& ca = Capture_authority(proxy);
  if (std::string err = Save_whole_file(path, ca.cert_pem, false); !err.empty()) {
    Report_loss(fmt::format("无法写出本地证书颁发机构的证书 {}：{}", path, err));
    return false;
  }
  ca_file.path = path;
  if (!Trusts_capture_ca_in_store()) {
    Out(fmt::format("本次抓取的证书（只能用于 {}，23 小时后失效，运行结束时删除）：{}，请让微信信任它\n", ca.host, path));
    return true;
  }
  Out(fmt::format("本次抓取的证书（只能用于 {}，23 小时后失效，运行结束时删除）：{}，程序把它加入当前用户的受信任根证书"
                  "（{}，指纹 {}）：Windows 询问是否安装时请选“是”，结束时询问是否删除也请选“是”\n",
                  ca.host, path, kCaptureCaName, ca.sha1));
  if (std::string why = Trust_capture_ca(ca.cert_pem, ca.sha1); !why.empty()) {
    Report_loss(fmt::format("无法把本次的证书加入受信任根证书（{}），微信将打不开经过本地代理的历史消息：请再运行一次，"
                            "Windows 询问时选“是”",
                            why));
    return false;
  }
  traces.ca = true;
  return true;
}

// The system proxy pointed at the capture under -sysproxy (traces.proxy),
// and the first step said: how the client is to reach the capture.
void point_client_at_capture(const MainConf& conf, int port, System_traces& traces) {
  // The program's own requests go the way they went before the capture,
  // not through the system proxy it may point at itself.
  (void)Process_proxy();
  if (conf.Capture_system_proxy) {
    if (!Has_settable_system_proxy()) {
      Report_note("-sysproxy 只用于 Windows：这里请在微信中设置网络代理");
    } else if (std::string why = Set_capture_system_proxy(port); !why.empty()) {
      Report_note(fmt::format("无法设置系统代理（{}）：请在微信中设置网络代理", why));
    } else {
      traces.proxy = true;
    }
  }
  if (traces.proxy)
    Out(fmt::format("第一步：系统代理已设为 127.0.0.1:{}（运行结束时恢复原来的设置）；若微信仍打不开，"
                    "请在微信的 设置 → 网络代理 中选择 HTTP 代理，地址 127.0.0.1，端口 {}\n",
                    port, port));
  else if (Has_settable_system_proxy())
    Out(fmt::format("第一步：在微信的 设置 → 网络代理 中选择 HTTP 代理，地址 127.0.0.1，端口 {}"
                    "（或加上 -sysproxy 再运行，由程序在抓取期间设置系统代理）\n",
                    port));
  else
    Out(fmt::format("第一步：在微信的 设置 → 网络代理 中选择 HTTP 代理，地址 127.0.0.1，端口 {}\n", port));
  Out("第二步：在微信中打开该公众号的历史消息\n");
}

// The fresh links of the run's account as the walk asks for them when its
// link expired.
Renew_link renewal_from(Capture_proxy& proxy, const std::string& account, std::chrono::seconds wait) {
  return [&proxy, account, wait]() -> std::optional<Fresh_history> {
    auto link = wait_for_account(proxy, account, wait);
    if (!link) {
      if (!Interrupted()) Report_note(fmt::format("等待了 {}，没有收到新的历史消息链接", wait_words(wait)));
      return std::nullopt;
    }
    Out(fmt::format("已取得新的历史消息链接：{}，从停下处继续\n", Mask_link(link->url)));
    return Fresh_history{std::move(link->url), std::move(link->page)};
  };
}

}  // namespace

void Capture_collect(MainConf& conf) {
  std::string why;
  bool in_use = false;
  Capture_handle proxy = Start_capture(conf.Capture_port, why, in_use);
  if (!proxy) {
    Report_loss(in_use ? fmt::format("无法启动本地抓取代理：端口 {} 已被占用（{}）；请换一个端口，或不写端口让程序自选",
                                     conf.Capture_port, why)
                       : fmt::format("无法启动本地抓取代理：{}", why));
    return;
  }
  const int port = Capture_port(*proxy);
  Out(fmt::format("本地抓取代理已启动：127.0.0.1:{}（只接受本机的连接）\n", port));
  Ca_file ca_file;
  System_traces traces;  // undone before the file goes
  if (!offer_capture_ca(*proxy, port, ca_file, traces)) return;
  point_client_at_capture(conf, port, traces);
  const std::string given = conf.Url.empty() ? std::string() : Address_to_request(conf.Url);
  const std::string account = Link_account(given);
  const bool complete = !given.empty() && Classify_link(given) == LinkKind::History && Has_session_values(given);
  if (!account.empty() && !complete)
    Out(fmt::format("若微信中找不到历史消息：把这个地址发到微信的“文件传输助手”，在那里点开：{}\n",
                    Plain_history_address(account)));
  const std::chrono::seconds wait = capture_wait();

  // The folder's record first, as for a link given.
  Archive archive;
  std::string browser;
  if (!Open_run_archive(conf, archive, browser)) return;
  Pacer pacer(conf.Wait, conf.Wait_auto);
  Run_counts counts;

  std::optional<Captured_link> first;
  if (!complete) {
    Out(fmt::format("正在等待微信打开历史消息（最多等待 {}）……\n", wait_words(wait)));
    first = wait_for_account(*proxy, account, wait);
    if (!first) {
      if (!Interrupted())
        Report_loss(fmt::format("等待了 {}，没有收到微信的历史消息请求：请确认微信的网络代理已设为 127.0.0.1:{}，"
                                "并已信任本次的证书，然后再运行",
                                wait_words(wait), port));
      Close_run_archive(archive, browser, counts, pacer, Interrupted());
      return;
    }
    Out(fmt::format("已从微信的请求中取得历史消息链接：{}\n", Mask_link(first->url)));
    conf.Url = first->url;
  } else {
    conf.Url = given;
  }
  History_run(conf, archive, counts, pacer, first ? &first->page : nullptr,
              renewal_from(*proxy, Link_account(conf.Url), wait));
  Close_run_archive(archive, browser, counts, pacer, true);
}

void Clear_capture_leftovers_of_killed_runs() {
  const Capture_leftovers left = Clear_capture_leftovers(kCaptureCaName);
  if (left.proxy_restored) Report_note("上次被强行结束的抓取改动了系统代理：已恢复原来的设置");
  if (left.cas_removed > 0)
    Report_note(fmt::format("上次被强行结束的抓取留下了 {} 个证书“{}”：已从受信任根证书中删除", left.cas_removed,
                            kCaptureCaName));
  if (!left.why.empty())
    Report_note(fmt::format("无法清理上次被强行结束的抓取留下的系统设置：{}", left.why));
}
