#include "app/run.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/link_file.hpp"
#include "archive/archive.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "outputs/catalog.hpp"
#include "outputs/pdf.hpp"
#include "outputs/pdf_browser.hpp"
#include "pipeline/downloader.hpp"
#include "pipeline/links.hpp"
#include "sources/album.hpp"
#include "sources/history.hpp"

void Finish_run(Archive& archive, const Run_counts& counts, Pacer& pacer) {
  if (pacer.stopped.load())
    Report_loss(fmt::format("平台连续 {} 次拒绝文章请求（验证页面或请求过多），为免限制加重，已停止开始新的下载，{} 篇未请求；"
                            "过一段时间后加上 -u 再运行，会从这里继续",
                            pacer.refused_in_a_row.load(), pacer.not_started.load()));
  Finish_archive(archive);
  // After the catalog: its save may be what met the full disk first.
  if (Disk_full()) {
    const int not_started = pacer.stopped.load() ? 0 : pacer.not_started.load();
    Report_loss(fmt::format("磁盘已满：本次运行保存了 {} 篇文章{}，已保存的文件保持不变；请腾出磁盘空间后加上 -u 再运行，"
                            "会从这里继续（{}）",
                            counts.saved.load(),
                            not_started > 0 ? fmt::format("，已停止开始新的下载，{} 篇未下载", not_started) : "",
                            Disk_full_words()));
  }
  if (Interrupted()) Report_note("已中断：再次运行时加上 -u 可继续");
  // The pace the platform accepted, to give as -wait next time.
  if (std::string line = pacer.final_pace_line(); !line.empty()) Report_note(line);
  Out(fmt::format("已保存{}篇，跳过{}篇，失败{}篇\n", counts.saved.load(), counts.skipped.load(),
                  counts.failed.load()));
  // Ctrl+C cut the run short: it did not finish.
  if (!Interrupted()) Out("下载完毕\n");
}

bool Open_run_archive(const MainConf& conf, Archive& archive, std::string& browser) {
  if (!Open_archive(archive, conf.Path)) return false;
  archive.wants_images = conf.Images;
  archive.wants_media = conf.Media;
  archive.wants_markdown = conf.Markdown;
  browser.clear();
  if (conf.Pdf) {
    const Browser_search search = Find_browser();
    if (search.path.empty()) Report_loss(No_browser_line(search));
    browser = search.path;
    archive.wants_pdf = !browser.empty();
  }
  Stop_gently_on_interrupt();
  return true;
}

void Close_run_archive(Archive& archive, const std::string& browser, const Run_counts& counts, Pacer& pacer,
                       bool finish) {
  if (archive.wants_pdf) Make_pdfs(archive, browser);
  if (finish) Finish_run(archive, counts, pacer);
  Close_archive(archive);
}

void Collect(MainConf& conf) {
  const bool from_file = !conf.Link_file.empty();
  std::vector<std::string> links;
  if (!from_file || !conf.Url.empty()) {
    if (Classify_link(conf.Url) == LinkKind::Other) {
      Report_loss(conf.Url.empty()
                      ? "没有找到链接：请给出公众号的历史消息链接（在微信客户端中打开“历史消息”后复制的链接，含 "
                        "profile_ext?action=home）、一篇文章的链接或一个合集的链接，并用引号包裹"
                      : "这个链接不是公众号的历史消息链接（含 profile_ext?action=home）、文章链接或合集链接（含 "
                        "appmsgalbum?…action=getalbum…album_id=），未做任何下载");
      if (!from_file) return;
    } else {
      links.push_back(conf.Url);
    }
  }
  if (from_file) {
    std::string text;
    if (std::string why = Read_whole_file(conf.Link_file, text); !why.empty()) {
      Report_loss(fmt::format("无法读取链接文件 {}：{}", conf.Link_file, why));
    } else {
      std::vector<std::string> bad;
      std::vector<std::string> found = Links_in_file(text, bad);
      for (const auto& where : bad)
        Report_loss(fmt::format("链接文件 {} 的{}不是历史消息链接、文章链接或合集链接，已跳过", conf.Link_file, where));
      if (found.empty() && bad.empty()) Report_loss(fmt::format("链接文件 {} 中没有链接", conf.Link_file));
      for (auto& link : found) links.push_back(std::move(link));
    }
    if (links.empty()) return;
  }

  Archive archive;
  std::string browser;
  if (!Open_run_archive(conf, archive, browser)) return;
  Pacer pacer(conf.Wait, conf.Wait_auto);
  Run_counts counts;
  bool downloaded = false;
  for (const std::string& link : links) {
    if (Interrupted()) break;
    // Asked for as a browser asks for it: a link copied out of a page
    // source writes its separators "&amp;", and the platform would see no
    // __biz or mid behind them.
    conf.Url = Address_to_request(link);
    if (Classify_link(link) == LinkKind::History) {
      downloaded = History_run(conf, archive, counts, pacer) || downloaded;
    } else if (Classify_link(link) == LinkKind::Album) {
      Album_run(conf, archive, counts, pacer);
      downloaded = true;
    } else {
      Client client;
      Download_linked_article(conf.Url, 0, conf, archive, counts, pacer, client);
      downloaded = true;
    }
  }
  // One counts line for the whole run, however many links it had.
  Close_run_archive(archive, browser, counts, pacer, downloaded || from_file || Interrupted());
}
