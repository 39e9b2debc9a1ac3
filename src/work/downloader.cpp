#include "work/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "work/comments.hpp"
#include "work/file_names.hpp"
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
                    SlotQueue& t_queue, std::int64_t seq) {
  t_queue.put();
  Client client;
  Response response = Fetch(client, Make_profile_request(article.Url));
  const std::string file_name = conf.Path + Safe_file_stem(article.Name, 5) + ".html";
  if (!response.received) {
    Report_loss(fmt::format("文章《{}》下载失败：{}。未保存 {}", article.Name, response.error, file_name));
    t_queue.take();
    return;
  }
  Out(fmt::format("正在下载（{}/{}）：{}\n", seq, conf.Number, file_name));
  if (!response.complete)
    Report_loss(fmt::format("文章《{}》的页面未完整接收：{}。已保存收到的部分到 {}", article.Name,
                            response.error, file_name));
  else if (response.status / 100 != 2)
    Report_loss(fmt::format("文章《{}》的页面返回错误状态 {}，不是文章。已按原样保存到 {}，下次运行会重新下载",
                            article.Name, response.status, file_name));
  std::string article_content_str =
      Rewrite_page(std::move(response.body), article.Url, Stylesheet_address());
  article_content_str = Comment_step(std::move(article_content_str), article, conf, cookies, client);
  if (std::string why = Save_whole_file(file_name, article_content_str); !why.empty())
    Report_loss(fmt::format("文章《{}》保存失败：{}：{}", article.Name, file_name, why));
  t_queue.take();
}

void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies) {
  SlotQueue t_queue;
  std::size_t count = articles.size();
  if (conf.Number >= 0) count = std::min<std::size_t>(count, std::size_t(conf.Number));

  // At most ten workers take the articles in list order; each runs one task
  // at a time, so no more threads exist than slots, however long the list.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < count;)
      SingleDownload(articles[index], conf, cookies, t_queue, std::int64_t(index));
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(count, kSlots); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  Out("下载完毕\n");
}
