#include "app/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "page/page_images.hpp"
#include "page/page_media.hpp"
#include "archive/record.hpp"
#include "base/settings.hpp"
#include "base/url.hpp"

std::int64_t Read_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::uint64_t max_pos = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? max_pos + 1 : max_pos;
  std::uint64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (!saturated) {
      value = value * 10 + std::uint64_t(c - '0');
      if (value > limit) saturated = true;
    }
  }
  if (saturated) value = limit;
  if (negative) return value == max_pos + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -std::int64_t(value);
  return std::int64_t(value);
}

double Read_seconds(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(v > 0)) return 0;
  return std::min(v, 86400.0);
}

int Read_port(std::string_view text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return 0;
  return v;
}

Scanned Scan_args(const std::vector<std::string>& args) {
  std::int64_t number = -1, offset = 0;
  std::string path, url;
  bool original = true, update = false;
  Scanned s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-f") {
      // Its value is a file name, never the link, whatever it holds.
      if (has_next) s.conf.Link_file = args[++i];
    } else if (a.find("http") != std::string::npos) {
      url = a;
    } else if (a == "-n") {
      if (has_next) number = Read_integer(args[i + 1]);
    } else if (a == "-p") {
      if (has_next) path = args[i + 1];
    } else if (a == "-off") {
      if (has_next) {
        offset = Read_integer(args[i + 1]);
        s.conf.Offset_given = true;
      }
    } else if (a == "-O") {
      original = false;
    } else if (a == "-o") {
      original = true;
    } else if (a == "-img") {
      s.conf.Images = true;
    } else if (a == "-u") {
      update = true;
    } else if (a == "-wait") {
      if (has_next) {
        s.conf.Wait_auto = args[i + 1] == "auto";
        s.conf.Wait = s.conf.Wait_auto ? 0 : Read_seconds(args[i + 1]);
      }
    } else if (a == "-md") {
      s.conf.Markdown = true;
    } else if (a == "-media") {
      s.conf.Media = true;
    } else if (a == "-pdf") {
      s.conf.Pdf = true;
    } else if (a == "-capture") {
      s.conf.Capture = true;
      if (has_next) s.conf.Capture_port = Read_port(args[i + 1]);
    } else if (a == "-sysproxy") {
      s.conf.Capture_system_proxy = true;
    }
  }
  s.typed_url = url;
  s.conf.Number = number;
  s.conf.Path = path;
  s.conf.Offset = offset;
  s.conf.Original = original;
  s.conf.Url = url;
  s.conf.Update = update;
  if (auto at = url.find("http://"); at != std::string::npos) s.conf.Url.replace(at, 7, "https://");
  return s;
}

std::string Help_text() {
  return fmt::format(
      "帮助：\n"
      "-n 指定下载文章的数量，为整数，0表示不下载（无意义），负值表示全部下载，默认值-1\n"
      "-p 用于指定下载路径，默认为下载到当前工作目录，路径需要用引号包裹\n"
      "-off 表示偏移量，指定偏移量后程序会跳过一定数量的文章，直接从后面开始下载，默认值0\n"
      "-o 表示开启原创校验，只有号主的原创文章会被下载（默认）；-O "
      "表示关闭原创校验，下载范围内所有能正常浏览的文章都会被下载\n"
      "下载链接的获取方式有很多种，我的B站视频（{}）提供了一个参考选项，链接同样需要用引号包裹\n"
      "完整示例：\n"
      "Brenvale -n 100 -p \"C:/download\" -off 3 -O \"https://{}......\"\n",
      Video_address(), Platform_host());
}

std::string Banner(const MainConf& conf, std::string_view typed_url) {
  return fmt::format(
      "配置读取完毕，当前需要下载{}篇文章\n保存到{}处\n从第{}篇开始下载\n原创校验开启状态为{}\n下载链接：{}\n",
      conf.Number, conf.Path, conf.Offset, conf.Original, Mask_link(typed_url));
}

bool Only_added_options(const std::vector<std::string>& args) {
  if (args.size() <= 1) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool last = i + 1 == args.size();
    if (args[i] == "-wait" || args[i] == "-f") {
      if (!last) ++i;  // its value
      continue;
    }
    // With a word after it, -find is a search, not a request for the help.
    if (args[i] == "-find") {
      if (!last) return false;
      continue;
    }
    if (args[i] != "-img" && args[i] != "-u" && args[i] != "-md" && args[i] != "-media" &&
        args[i] != "-pdf" && args[i] != "-sysproxy")
      return false;
  }
  return true;
}

std::optional<FindRequest> Scan_find(const std::vector<std::string>& args) {
  std::optional<FindRequest> find;
  std::string path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_next = i + 1 < args.size();
    if (args[i] == "-find") {
      find = FindRequest{};
      if (has_next) find->query = args[++i];
    } else if (args[i] == "-p" && has_next) {
      path = args[++i];
    }
  }
  if (find) find->path = path;
  return find;
}

std::optional<EpubRequest> Scan_epub(const std::vector<std::string>& args) {
  std::optional<EpubRequest> epub;
  std::string path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_next = i + 1 < args.size();
    if (args[i] == "-epub") {
      epub = EpubRequest{};
      if (has_next && !args[i + 1].empty() && args[i + 1][0] != '-') epub->album = args[++i];
    } else if (args[i] == "-p" && has_next) {
      path = args[++i];
    }
  }
  if (epub) epub->path = path;
  return epub;
}

bool Asks_help(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--help" || args[i] == "-h" || args[i] == "-?" || args[i] == "/?") return true;
  return false;
}

bool Asks_version(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--version") return true;
  return false;
}

// The one version of the project, from project() in CMakeLists.txt.
std::string Version_line() { return std::string("Brenvale ") + BRENVALE_VERSION + "\n"; }

std::string Extension_help_lines() {
  return fmt::format(
      "-img 同时保存文章中的图片到页面旁的 {} 文件夹，离线打开页面也能看到图片\n"
      "-u 表示更新存档：存档记录（{}）中已保存且文件仍在的文章不再下载，只下载新文章和上次失败的文章\n"
      "-wait 秒数 表示文章请求之间平均间隔的秒数（可带小数，每次在0.5到1.5倍之间随机），请求放慢可减少平台要求验证的情况；默认不等待。平台要求验证时程序会暂停并放慢，之后逐步加快，但不快于给出的间隔；-wait auto 表示从每5秒一篇开始，按平台的回答自动找到可行的节奏\n"
      "-md 同时把每篇文章保存为 Markdown 文件（同名 .md），便于笔记软件使用\n"
      "-f 文件 表示从文本文件（UTF-8）中读取链接，每行一个（历史消息链接、文章链接或合集链接，空行和以 # 开头的行忽略），逐个下载到同一文件夹\n"
      "合集链接（在微信中打开合集页面，点右上角“…”再点“复制链接”）也可以作为链接：保存合集中的全部文章，不需要 key\n"
      "-media 同时保存文章中的微信视频和语音到页面旁的 {} 文件夹（每个文件一份，最清晰的画质），离线打开页面也能播放；视频较大，请留足磁盘空间\n"
      "-capture [端口] 在本机 127.0.0.1 上开一个抓取代理：把微信的网络代理设为它，再在微信中打开公众号的历史消息，"
      "程序从微信自己的请求中取得带 key 的链接并开始下载；链接过期时提示再次打开历史消息，取得新链接后从停下处继续\n"
      "-sysproxy 与 -capture 同用（Windows）：抓取期间把系统代理设为本地抓取代理，不必改微信的网络代理；"
      "运行结束时（按 Ctrl+C 也是）恢复原来的设置，上次运行被强行结束时下次运行恢复\n"
      "-epub [合集名] 把 -p 所指文件夹的存档做成一本 EPUB 电子书（公众号名.epub，放在页面旁），手机和电子书阅读器都能读；给出合集名则只做该合集；不连接网络，成功时退出码为0，有文章的页面无法读取（书中没有这一篇）为1，出错为2\n"
      "-pdf 同时用本机的 Edge、Chrome 或 Chromium 浏览器把每篇文章另存为 PDF（同名 .pdf，A4），打印时不连接网络；与 -u 一起用时为已保存但缺少 PDF 的文章补做 PDF，不重新下载；浏览器可用环境变量 BRENVALE_BROWSER 指明\n"
      "-find 文字 在 -p 所指文件夹的存档中查找标题或正文含有该文字的文章（不分大小写），从新到旧列出日期、标题、文件名和匹配处的一段正文；不连接网络，有结果时退出码为0，没有为1，出错为2\n"
      "--help（或 -h、-?、/?）显示这份帮助，包括以上附加选项；--version 只显示版本号\n",
      kImagesFolderName, kRecordName, kMediaFolderName);
}

std::string Extension_banner_lines(const MainConf& conf) {
  std::string lines;
  if (conf.Images) lines += fmt::format("离线图片开启，图片保存到{}处\n", Images_folder(conf.Path));
  if (conf.Update) lines += "更新存档：跳过存档记录中已保存且文件仍在的文章\n";
  if (conf.Wait > 0) lines += fmt::format("请求间隔：文章请求之间平均间隔{}秒\n", conf.Wait);
  if (conf.Wait_auto) lines += "请求间隔：自动，从每5秒一篇开始，按平台的回答调整\n";
  if (conf.Markdown) lines += "Markdown 开启：每篇文章旁另存同名 .md 文件\n";
  if (!conf.Link_file.empty()) lines += fmt::format("链接文件：{}，逐个下载其中的链接\n", conf.Link_file);
  if (conf.Media) lines += fmt::format("离线视频和语音开启，保存到{}处\n", Media_folder(conf.Path));
  if (conf.Capture) lines += "抓取链接：从微信自己的请求中取得历史消息链接\n";
  if (conf.Capture_system_proxy) lines += "系统代理：抓取期间设为本地抓取代理，结束时恢复\n";
  if (conf.Pdf) lines += "PDF 开启：每篇文章旁另存同名 .pdf 文件（由本机浏览器离线打印）\n";
  return lines;
}
