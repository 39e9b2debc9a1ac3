#include "work/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "work/archive.hpp"
#include "work/article_page.hpp"
#include "work/command_line.hpp"
#include "work/comments.hpp"
#include "work/file_names.hpp"
#include "work/images.hpp"
#include "work/markdown.hpp"
#include "work/page_rewrite.hpp"
#include "work/os.hpp"
#include "work/report.hpp"
#include "work/settings.hpp"
#include "work/url.hpp"

namespace {

constexpr std::size_t kSlots = 10;
// Refusals of article requests in a row after which no new download starts.
constexpr int kRefusalsBeforeStop = 3;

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


namespace {

// Whether the file saved earlier holds the article's text; false when it
// cannot be read.
bool earlier_is_article(const std::string& file_name) {
  std::string page;
  return Read_whole_file(file_name, page).empty() && Has_article_content(page);
}

// What becomes of the answer to an article's page request: saved under
// `name`, or the earlier copy kept, and said so.
Outcome take_answer(Response response, Article& article, const MainConf& conf, const CookieMap& cookies,
                    Client& client, std::int64_t seq, Archive& archive, const std::string& name) {
  const std::string file_name = archive.folder + name;
  // A good copy on disk is never replaced by a worse answer.
  const bool earlier = File_exists(file_name);
  const std::string kept = earlier ? fmt::format("；之前保存的 {} 保持不变", file_name) : std::string();
  if (!response.received) {
    Report_loss(fmt::format("文章《{}》下载失败：{}。未保存 {}{}", article.Name, response.error, file_name, kept));
    return Outcome::Failed;
  }
  Out(fmt::format("正在下载（{}/{}）：{}\n", seq, conf.Number, file_name));

  if (response.too_long) {
    Report_loss(fmt::format("文章《{}》的页面{}，未保存{}", article.Name, response.error, kept));
    return Outcome::Failed;
  }
  if (response.status == 429) {
    // Still too many requests after the retries: a refusal, not the page.
    Report_loss(fmt::format("文章《{}》的请求被平台拒绝（429 请求过多），未保存{}，下次运行会重新下载", article.Name,
                            kept));
    return Outcome::Refused;
  }
  std::string bad;  // why the answer is not the whole article
  if (!response.complete)
    bad = fmt::format("页面未完整接收（{}）", response.error);
  else if (response.status / 100 != 2)
    bad = fmt::format("页面返回错误状态 {}", response.status);
  if (!bad.empty() && earlier) {
    Report_loss(fmt::format("文章《{}》的{}，本次未保存{}，下次运行会重新下载", article.Name, bad, kept));
    return Outcome::Failed;
  }
  if (bad.empty()) {
    switch (Classify_page(response.body)) {
      case PageKind::Verification:
        Report_loss(fmt::format("文章《{}》返回的是平台的验证页面（请求过于频繁），不是文章，未保存{}，下次运行会重新下载",
                                article.Name, kept));
        return Outcome::Refused;
      case PageKind::Removed: {
        const std::string wording(Removal_wording(response.body));
        Record_removed(archive, article);
        const auto recorded = Recorded(archive, article);
        if (earlier && recorded && recorded->Whole && recorded->File == name) {
          Report_note(fmt::format("文章《{}》已被平台删除（“{}”）；存档保留之前保存的 {}，目录中标为已删除",
                                  article.Name, wording, file_name));
          return Outcome::Saved;
        }
        Report_loss(fmt::format("文章《{}》已被平台删除（“{}”），存档中没有它的完整副本，未保存{}", article.Name,
                                wording, kept));
        return Outcome::Failed;
      }
      case PageKind::Unknown:
        if (earlier && earlier_is_article(file_name)) {
          Report_loss(fmt::format("文章《{}》返回的页面不是文章（没有正文），未保存{}，下次运行会重新下载",
                                  article.Name, kept));
          return Outcome::Failed;
        }
        break;
      case PageKind::Article:
        break;
    }
  }

  std::string article_content_str =
      Rewrite_page(std::move(response.body), article.Url, Stylesheet_address(), article.Date);
  std::string comment_failure;
  std::size_t missing_images = 0;
  // Without -img and -md nothing after the comments reads the page: what
  // comes before their place goes to the new file at once, and the page's
  // buffer is free for another download while they are fetched. Ten
  // downloads then hold ten pages only while receiving and rewriting them.
  const bool whole_in_memory = conf.Images || conf.Markdown;
  Whole_file file(file_name);
  std::string save_problem;
  if (whole_in_memory) {
    article_content_str =
        Comment_step(std::move(article_content_str), article, conf, cookies, client, comment_failure);
    if (conf.Images) {
      // Missing images are said on stderr by the image step.
      Image_result images = Image_step(std::move(article_content_str), article, conf);
      article_content_str = std::move(images.page);
      article.Images = std::move(images.files);
      missing_images = images.missing;
    }
  } else {
    const Comment_plan plan = Plan_comments(article_content_str, article);
    const std::size_t split = std::min(plan.at, article_content_str.size());
    save_problem = file.Open();
    if (save_problem.empty()) save_problem = file.Write(std::string_view(article_content_str).substr(0, split));
    std::string tail = article_content_str.substr(split);
    Give_back_buffer(std::move(article_content_str));
    // From here on the text holds what is still to be written: the block and
    // the rest of the page.
    article_content_str = Comment_block(plan, article, conf, cookies, client, comment_failure);
    if (plan.at == std::string_view::npos) article_content_str.clear();
    article_content_str += tail;
  }
  const bool whole = bad.empty() && comment_failure.empty() && missing_images == 0;
  if (!whole && earlier) {
    // Only a copy that is itself not whole gives way to a partial one.
    const auto recorded = Recorded(archive, article);
    if (recorded && recorded->Whole && recorded->File == name) {
      Report_loss(comment_failure.empty()
                      ? fmt::format("文章《{}》缺少图片，未保存{}，下次运行会重新下载", article.Name, kept)
                      : fmt::format("文章《{}》的留言获取失败：{}。未保存{}，下次运行会重新下载", article.Name,
                                    comment_failure, kept));
      return Outcome::Failed;
    }
  }
  // Before the save: the record must never call whole a file that a partial
  // page has replaced, even if the run ends right after.
  if (!whole) Record_failed(archive, article);
  // What is left to write: the whole page, or the rest after its start.
  if (whole_in_memory) save_problem = file.Open();
  if (save_problem.empty()) save_problem = file.Write(article_content_str);
  if (save_problem.empty()) save_problem = file.Commit();
  if (!save_problem.empty()) {
    Report_loss(fmt::format("文章《{}》保存失败：{}：{}", article.Name, file_name, save_problem));
    return Outcome::Failed;
  }
  bool markdown_saved = true;
  if (conf.Markdown && Markdown_region_size(article_content_str) > kMarkdownRegionCap) {
    // No later run would do better: the page stays saved and recorded.
    Report_loss(fmt::format("文章《{}》的正文部分有 {:.1f} MB，超过 Markdown 转换的上限 {} MB，未生成 .md 文件（页面已保存）",
                            article.Name, Markdown_region_size(article_content_str) / 1048576.0,
                            kMarkdownRegionCap >> 20));
  } else if (conf.Markdown) {
    // Beside the page, under the same name: the images it names are the
    // page's own (local under -img).
    const Page_names names = Names_in_page(article_content_str);
    const std::string md = Page_markdown(
        article_content_str, {article.Title.empty() ? article.Name : article.Title, names.account, names.author,
                              article.Url, article.Date});
    const std::string md_name = file_name.substr(0, file_name.size() - 5) + ".md";
    if (std::string why = Save_whole_file(md_name, md); !why.empty()) {
      Report_loss(fmt::format("文章《{}》的 Markdown 文件保存失败：{}：{}", article.Name, md_name, why));
      markdown_saved = false;
    }
  }
  if (!bad.empty()) {
    Report_loss(fmt::format("文章《{}》的{}，已按原样保存到 {}，下次运行会重新下载", article.Name, bad, file_name));
    return Outcome::Failed;
  }
  if (!comment_failure.empty()) {
    Report_loss(fmt::format("文章《{}》的留言获取失败：{}。页面已保存到 {}，但不含留言，下次运行会重新下载",
                            article.Name, comment_failure, file_name));
    return Outcome::Failed;
  }
  if (missing_images > 0 || !markdown_saved) return Outcome::Failed;
  Give_back_buffer(std::move(article_content_str));
  if (article.Date > 0)
    if (std::string why = Set_file_time(file_name, article.Date); !why.empty())
      Report_note(fmt::format("文件 {} 的修改时间未能设为发布时间：{}", file_name, why));
  Record_saved(archive, article, name);
  return Outcome::Saved;
}

// The task's work between taking and giving back its slot.
Outcome download_article(Article& article, const MainConf& conf, const CookieMap& cookies, std::int64_t seq,
                         Archive& archive, const std::string& name, Pacer& pacer, Client& client) {
  pacer.wait_turn();
  Response response = Fetch(client, Make_profile_request(article.Url));
  return take_answer(std::move(response), article, conf, cookies, client, seq, archive, name);
}

void count(Archive& archive, Outcome outcome) {
  (outcome == Outcome::Saved ? archive.saved : archive.failed).fetch_add(1);
}

// Whether a new article request may start; when requests were stopped the
// article counts as failed.
bool may_start(Archive& archive, Pacer& pacer) {
  if (!pacer.stopped.load()) return true;
  pacer.not_started.fetch_add(1);
  archive.failed.fetch_add(1);
  return false;
}

void note_refusal(Pacer& pacer, Outcome outcome) {
  if (outcome != Outcome::Refused) pacer.refused_in_a_row.store(0);
  else if (pacer.refused_in_a_row.fetch_add(1) + 1 >= kRefusalsBeforeStop) pacer.stopped.store(true);
}


}  // namespace

Outcome SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies, SlotQueue& t_queue,
                       std::int64_t seq, Archive& archive, const std::string& name, Pacer& pacer,
                       Client& client) {
  t_queue.put();
  const Outcome outcome = download_article(article, conf, cookies, seq, archive, name, pacer, client);
  count(archive, outcome);
  t_queue.take();
  return outcome;
}

void Download_articles(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies,
                       Archive& archive, Pacer& pacer) {
  SlotQueue t_queue;
  const std::size_t count = articles.size();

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
  // When the platform refuses article requests several times in a row, no
  // new download starts: more requests would only make a block last longer.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    Client client;  // one handle per worker: set up once, not per article
    for (std::size_t index; (index = next.fetch_add(1)) < count;) {
      if (skip[index]) {
        archive.skipped.fetch_add(1);
        continue;
      }
      if (!may_start(archive, pacer)) continue;
      const Outcome outcome =
          SingleDownload(articles[index], conf, cookies, t_queue, std::int64_t(index), archive, names[index], pacer, client);
      note_refusal(pacer, outcome);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(count, kSlots); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
}

void Finish_run(Archive& archive, const Pacer& pacer) {
  if (pacer.stopped.load())
    Report_loss(fmt::format("平台连续 {} 次拒绝文章请求（验证页面或请求过多），为免限制加重，已停止开始新的下载，{} 篇未请求；"
                            "过一段时间后加上 -u 再运行，会从这里继续",
                            kRefusalsBeforeStop, pacer.not_started.load()));
  Finish_archive(archive);
  Out(fmt::format("已保存{}篇，跳过{}篇，失败{}篇\n", archive.saved.load(), archive.skipped.load(),
                  archive.failed.load()));
  Out("下载完毕\n");
}

void Download_linked_article(const MainConf& conf, Archive& archive, Pacer& pacer) {
  Article article;
  // What is kept (record, index, page) is the link without its secret
  // values; the request is the link as given.
  article.Url = Link_without_secrets(conf.Url);
  article.Sessionless = true;
  const std::string shown = Mask_link(conf.Url);
  // The record may know the link already, by the identity it carries or as
  // the address an earlier run fetched.
  auto known = Recorded(archive, article);
  if (!known) known = Record_find_by_url(archive.record, article.Url);
  if (conf.Update && Settled(archive, known)) {
    archive.skipped.fetch_add(1);
    return;
  }
  if (!may_start(archive, pacer)) return;
  Client client;
  pacer.wait_turn();
  Response response = Fetch(client, Make_profile_request(conf.Url));
  if (!response.received) {
    Report_loss(fmt::format("文章链接 {} 下载失败：{}，未保存", shown, response.error));
    count(archive, Outcome::Failed);
    return;
  }
  // The page says which article it is (else a query-form link does); an
  // article met before, by its link or in its account's history, keeps its
  // entry and its file name.
  const Page_identity id = Identity_in_page(response.body);
  const std::string link_key = Article_key(article.Url);
  if (!id.key().empty()) article.Key = id.key();
  else if (link_key != article.Url) article.Key = link_key;
  else if (known) article.Key = known->Key;
  if (!article.Key.empty())
    if (auto by_id = Recorded(archive, article)) known = std::move(by_id);
  article.Title = !id.title.empty() ? id.title : known ? known->Title : std::string();
  article.Name = Sanitize_title(article.Title);
  article.Date = id.time_s > 0 ? id.time_s * 1000 : known ? known->Date : 0;
  if (conf.Update && Settled(archive, known)) {
    archive.skipped.fetch_add(1);
    return;
  }
  if (article.Key.empty() || article.Name.empty()) {
    // Neither the page nor the record says what the article is: nothing
    // to name a file after.
    const PageKind kind = Classify_page(response.body);
    Report_loss(kind == PageKind::Verification
                    ? fmt::format("文章链接 {} 返回的是平台的验证页面（请求过于频繁），不是文章，未保存", shown)
                : kind == PageKind::Removed
                    ? fmt::format("文章链接 {} 的文章已被平台删除（“{}”），未保存", shown, Removal_wording(response.body))
                    : fmt::format("文章链接 {} 返回的页面{}不是可识别的文章（没有标题或文章标识），未保存", shown,
                                  response.status / 100 == 2 ? "" : fmt::format("（状态 {}）", response.status)));
    const Outcome outcome = kind == PageKind::Verification ? Outcome::Refused : Outcome::Failed;
    count(archive, outcome);
    note_refusal(pacer, outcome);
    return;
  }
  const std::string name = Reserve_name(archive, article);
  if (std::string earlier; Read_whole_file(archive.folder + name, earlier).empty() && Count_elected(earlier) > 0) {
    // The copy from the account's history holds elected comments, which a
    // page fetched without a session cannot have: it stays, whole or not.
    Report_note(fmt::format("文章《{}》已在存档中（{}，含留言），文章链接取不到留言，保留原副本", article.Name,
                            name));
    archive.skipped.fetch_add(1);
    return;
  }
  const Outcome outcome = take_answer(std::move(response), article, conf, {}, client, 0, archive, name);
  count(archive, outcome);
  note_refusal(pacer, outcome);
}
