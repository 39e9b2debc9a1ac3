#include "work/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "work/archive.hpp"
#include "work/comments.hpp"
#include "work/images.hpp"
#include "work/page_rewrite.hpp"
#include "work/os.hpp"
#include "work/report.hpp"
#include "work/settings.hpp"

namespace {

constexpr std::size_t kSlots = 10;

}  // namespace

struct SlotQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t entries = 0;

  void put() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entries < kSlots; });
    ++entries;
  }
  void take() {
    {
      std::lock_guard lock(mu);
      --entries;
    }
    cv.notify_one();
  }
};

void SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq, Archive& archive, const std::string& name) {
  t_queue.put();
  Client client;
  Response response = Fetch(client, Make_profile_request(article.Url));
  const std::string file_name = archive.folder + name;
  auto lost = [&](const std::string& line) {
    Report_loss(line);
    archive.failed.fetch_add(1);
  };
  if (!response.received) {
    lost(fmt::format("文章《{}》下载失败：{}。未保存 {}", article.Name, response.error, file_name));
    t_queue.take();
    return;
  }
  Out(fmt::format("正在下载（{}/{}）：{}\n", seq, conf.Number, file_name));
  bool whole = true;
  std::string why_not;
  if (!response.complete) {
    whole = false;
    why_not = fmt::format("文章《{}》的页面未完整接收：{}。已保存收到的部分到 {}", article.Name,
                          response.error, file_name);
  } else if (response.status / 100 != 2) {
    whole = false;
    why_not = fmt::format("文章《{}》的页面返回错误状态 {}，不是文章。已按原样保存到 {}，下次运行会重新下载",
                          article.Name, response.status, file_name);
  }
  std::string article_content_str =
      Rewrite_page(std::move(response.body), article.Url, Stylesheet_address(), article.Date);
  article_content_str = Comment_step(std::move(article_content_str), article, conf, cookies, client);
  if (conf.Images) {
    Image_result images = Image_step(std::move(article_content_str), article, conf);
    article_content_str = std::move(images.page);
    article.Images = std::move(images.files);
    // Missing images are said on stderr by the image step; the page is not
    // whole without them, so -u fetches it again.
    if (images.missing > 0) whole = false;
  }
  // Before the save: the record must never call whole a file that an error
  // page or a partial one has replaced, even if the run ends right after.
  if (!whole) Record_failed(archive, article);
  if (std::string why = Save_whole_file(file_name, article_content_str); !why.empty()) {
    lost(fmt::format("文章《{}》保存失败：{}：{}", article.Name, file_name, why));
  } else if (!whole) {
    if (why_not.empty())
      archive.failed.fetch_add(1);
    else
      lost(why_not);
  } else {
    if (article.Date > 0)
      if (std::string why = Set_file_time(file_name, article.Date); !why.empty())
        Report_note(fmt::format("文件 {} 的修改时间未能设为发布时间：{}", file_name, why));
    Record_saved(archive, article, name);
    archive.saved.fetch_add(1);
  }
  t_queue.take();
}

void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies) {
  SlotQueue t_queue;
  std::size_t count = articles.size();
  if (conf.Number >= 0) count = std::min<std::size_t>(count, std::size_t(conf.Number));

  Archive archive;
  Open_archive(archive, conf.Path);
  // Names are given out before any task starts, oldest article first, so
  // that a title shared by several articles goes plain to the earliest one,
  // as it would had each been archived in a run of its own as it appeared.
  std::vector<std::string> names(count);
  std::vector<char> skip(count, 0);
  for (std::size_t i = count; i-- > 0;) {
    if (conf.Update && Already_saved(archive, articles[i])) {
      skip[i] = 1;
      continue;
    }
    names[i] = Reserve_name(archive, articles[i]);
  }

  // At most ten workers take the articles in list order; each runs one task
  // at a time, so no more threads exist than slots, however long the list.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < count;) {
      if (skip[index]) {
        archive.skipped.fetch_add(1);
        continue;
      }
      SingleDownload(articles[index], conf, cookies, t_queue, std::int64_t(index), archive, names[index]);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(count, kSlots); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  Finish_archive(archive);
  Out(fmt::format("已保存{}篇，跳过{}篇，失败{}篇\n", archive.saved.load(), archive.skipped.load(),
                  archive.failed.load()));
  Out("下载完毕\n");
}
