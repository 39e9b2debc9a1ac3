#include "pipeline/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "page/article_page.hpp"
#include "net/buffers.hpp"
#include "pipeline/comments.hpp"
#include "base/file_names.hpp"
#include "pipeline/images.hpp"
#include "pipeline/keep.hpp"
#include "convert/markdown.hpp"
#include "pipeline/media.hpp"
#include "page/page_files.hpp"
#include "page/page_rewrite.hpp"
#include "net/platform_requests.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"
#include "base/url.hpp"

namespace {

constexpr std::size_t kSlots = 10;

// The ten download slots. A task holds a slot from putting its seq in to
// taking one entry out; put waits while all ten slots are held. The ten
// workers never hold more than ten, so with them it never waits: it is the
// bound that stays true however the tasks are started.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::int64_t> entries;  // the values are never read; their number counts

  void put(std::int64_t seq) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entries.size() < kSlots; });
    entries.push_back(seq);
  }
  void take() {
    {
      std::lock_guard lock(mu);
      entries.pop_front();
    }
    cv.notify_one();
  }
};

// One article's answer on its way to disk, and what it meets there.
struct Task {
  Article& article;
  const MainConf& conf;
  const Session& session;
  bool renewable = false;  ///< a gone session is renewed and the article asked for again
  Client& client;
  Archive& archive;
  std::string name;       ///< the file's name inside the folder
  std::int64_t seq = 0;
  Earlier_copy earlier;
  std::string kept;       ///< "；之前保存的 X 保持不变" when there is an earlier copy, for loss lines

  /// The file's path.
  std::string path() const { return archive.folder + name; }
};

Answer answer_kind(const Response& response) {
  if (!response.received || response.too_long) return Answer::Lost;
  if (response.status == 429) return Answer::Refused;
  if (!response.complete || response.status / 100 != 2) return Answer::Damaged;
  switch (Classify_page(response.body)) {
    case PageKind::Verification: return Answer::Refused;
    case PageKind::Removed: return Answer::Removed;
    case PageKind::Unknown: return Answer::Not_an_article;
    case PageKind::Article: break;
  }
  return Answer::Article;
}

// Why a damaged answer is not the whole article.
std::string damage(const Response& response) {
  return !response.complete ? fmt::format("页面未完整接收（{}）", response.error)
                            : fmt::format("页面返回错误状态 {}", response.status);
}

// What the folder holds under the article's name: the earlier page is read
// for what it shows (its text, elected comments and the stored files it
// names that are there).
Earlier_copy earlier_copy(Task& t) {
  Earlier_copy e;
  e.exists = File_exists(t.path());
  if (!e.exists) return e;
  const auto recorded = Recorded(t.archive, t.article);
  e.recorded_whole = recorded && recorded->Whole && recorded->File == t.name;
  std::string page;
  if (!Read_whole_file(t.path(), page).empty()) return e;
  e.is_article = Has_article_content(page);
  e.comments = Count_elected(page);
  Page_files files = Stored_files_in_page(page);
  for (std::vector<std::string>* list : {&files.images, &files.media})
    for (std::string& file : *list)
      if (Is_stored_file(t.archive, file)) e.stored.push_back(std::move(file));
  return e;
}

// The stored files a built page names, as the image and media steps gave them.
std::vector<std::string> stored_files(const Article& article) {
  std::vector<std::string> files = article.Images;
  for (const Stored_medium& m : article.Media) files.push_back(m.File);
  return files;
}

// The answers that are never saved, said on stderr.
Outcome say_unsaved(const Response& response, Answer kind, Task& t) {
  const std::string& title = t.article.Name;
  if (kind == Answer::Lost) {
    Report_loss(fmt::format("文章《{}》的页面{}，未保存{}", title, response.error, t.kept));
    return Outcome::Failed;
  }
  const std::string wording(Removal_wording(response.body));
  Record_removed(t.archive, t.article);
  if (t.earlier.recorded_whole) {
    Report_note(fmt::format("文章《{}》已被平台删除（“{}”）；存档保留之前保存的 {}，目录中标为已删除", title,
                            wording, t.path()));
    return Outcome::Saved;
  }
  Report_loss(fmt::format("文章《{}》已被平台删除（“{}”），存档中没有它的完整副本，未保存{}", title, wording,
                          t.kept));
  return Outcome::Failed;
}

// The page as it will be saved: rewritten, with its comments (and its
// images under -img, its media under -media). Without -img, -md and -media nothing after the comments reads
// the page: what comes before their place goes to the new file at once, and
// the page's buffer is free for another download while they are fetched.
// Ten downloads then hold ten pages only while receiving and rewriting them.
struct Built_page {
  std::string text;  ///< the page, or what is still to be written after the part already in `file`
  std::string comment_failure;
  Comment_trouble comment_trouble = Comment_trouble::None;
  std::size_t missing_images = 0;
  std::size_t missing_media = 0;
  std::string save_problem;
  bool started = false;  ///< the file is open and holds the page's start
};
// Whether the article is asked for again whole, its page with its comments,
// instead of saved: the platform refused the comments, or said that the
// session they were asked with is gone and a fresh one can be had.
bool asked_again(const Built_page& b, const Task& t) {
  return b.comment_trouble == Comment_trouble::Refused ||
         (b.comment_trouble == Comment_trouble::Session_gone && t.renewable);
}

Built_page build_page(std::string body, Task& t, Whole_file& file) {
  Built_page b;
  b.text = Rewrite_page(std::move(body), t.article.Url, Stylesheet_address(), t.article.Date);
  // Without -img or -media, a folder that holds stored images or media
  // still has the page shown from them: a run never takes away what an
  // earlier one stored.
  const bool images = t.conf.Images || t.archive.holds_images;
  const bool media = t.conf.Media || t.archive.holds_media;
  if (images || t.conf.Markdown || media) {
    b.text = Comment_step(std::move(b.text), t.article, t.session, t.client, b.comment_failure,
                          &b.comment_trouble);
    if (asked_again(b, t)) return b;
    if (images) {
      // Missing images are said on stderr by the image step.
      Image_result images = Image_step(std::move(b.text), t.article, t.conf, t.conf.Images);
      b.text = std::move(images.page);
      t.article.Images = std::move(images.files);
      b.missing_images = images.missing;
    }
    if (media) {
      // Right after the page: its media addresses expire. Missing media are
      // said on stderr by the media step.
      Media_result media = Media_step(std::move(b.text), t.article, t.conf, t.client, t.conf.Media);
      b.text = std::move(media.page);
      t.article.Media = std::move(media.stored);
      b.missing_media = media.missing;
    }
    return b;
  }
  const Comment_plan plan = Plan_comments(b.text, t.article);
  const std::size_t split = std::min(plan.at, b.text.size());
  b.save_problem = file.Open();
  b.started = true;
  if (b.save_problem.empty()) b.save_problem = file.Write(std::string_view(b.text).substr(0, split));
  std::string tail = b.text.substr(split);
  Give_back_buffer(std::move(b.text));
  b.text = Comment_block(plan, t.article, t.session, t.client, b.comment_failure, &b.comment_trouble);
  if (plan.at == std::string_view::npos) b.text.clear();
  b.text += tail;
  return b;
}

// The .md beside the page under the same name: the images it names are
// the page's own (local under -img). False when it was not written (said
// on stderr).
bool save_markdown(const std::string& page, Task& t) {
  const std::size_t region = Markdown_region_size(page);
  if (region > kMarkdownRegionCap) {
    // No later run would do better: the page stays saved and recorded.
    Report_loss(fmt::format("文章《{}》的正文部分有 {:.1f} MB，超过 Markdown 转换的上限 {} MB，未生成 .md 文件（页面已保存）",
                            t.article.Name, region / 1048576.0, kMarkdownRegionCap >> 20));
    return true;
  }
  const Page_names names = Names_in_page(page);
  const std::string md = Page_markdown(page, {t.article.Title.empty() ? t.article.Name : t.article.Title,
                                              names.account, names.author, t.article.Url, t.article.Date});
  const std::string md_name = t.path().substr(0, t.path().size() - 5) + ".md";
  if (std::string why = Save_whole_file(md_name, md); !why.empty()) {
    if (!Stopped_by_full_disk(why))
      Report_loss(fmt::format("文章《{}》的 Markdown 文件保存失败：{}：{}", t.article.Name, md_name, why));
    return false;
  }
  return true;
}

// Judges an answer before anything is built from it: what the folder holds
// under the article's name, the progress line, and the answers that end
// here (lost, refused, removed, or damaged where a copy stays), said on
// stderr. Empty when a page is to be built from it.
std::optional<Outcome> judge_answer(const Response& response, Answer kind, Task& t) {
  t.earlier = earlier_copy(t);
  if (t.earlier.exists) t.kept = fmt::format("；之前保存的 {} 保持不变", t.path());
  if (!response.received) {
    Report_loss(fmt::format("文章《{}》下载失败：{}。未保存 {}{}", t.article.Name, response.error, t.path(), t.kept));
    return Outcome::Failed;
  }
  // Asked for again later: said once, if the run gives up on it.
  if (kind == Answer::Refused) return Outcome::Refused;
  Out(fmt::format("正在下载（{}/{}）：{}\n", t.seq, t.conf.Number, t.path()));
  if (kind == Answer::Lost || kind == Answer::Removed)
    return say_unsaved(response, kind, t);
  // What no page built from this answer could replace.
  if (t.earlier.exists && (kind == Answer::Damaged || (kind == Answer::Not_an_article && t.earlier.is_article))) {
    Report_loss(kind == Answer::Damaged
                    ? fmt::format("文章《{}》的{}，本次未保存{}，下次运行会重新下载", t.article.Name, damage(response), t.kept)
                    : fmt::format("文章《{}》返回的页面不是文章（没有正文），未保存{}，下次运行会重新下载", t.article.Name,
                                  t.kept));
    return Outcome::Failed;
  }
  return std::nullopt;
}

// The built page the keep rule turned down, said on stderr: the earlier
// copy stays.
Outcome say_not_replaced(const New_copy& fresh, const Built_page& page, Task& t) {
  if (const Shortfall lacks = Shortfall_of(fresh, t.earlier); fresh.complete && (lacks.files > 0 || lacks.comments > 0)) {
    // The earlier page shows more than this answer gives: it stays, and
    // a whole one stays whole.
    const std::string what = lacks.files > 0 ? fmt::format("少了之前保存的 {} 个图片或音视频文件", lacks.files)
                                             : fmt::format("的精选留言比之前保存的少 {} 条", lacks.comments);
    if (t.earlier.recorded_whole) {
      Report_note(fmt::format("文章《{}》新获取的页面{}，保留之前保存的 {}", t.article.Name, what, t.path()));
      return Outcome::Saved;
    }
    Report_loss(fmt::format("文章《{}》新获取的页面{}，未保存{}", t.article.Name, what, t.kept));
    return Outcome::Failed;
  }
  Report_loss(page.comment_failure.empty()
                  ? fmt::format("文章《{}》缺少{}，未保存{}，下次运行会重新下载", t.article.Name,
                                page.missing_images > 0 ? "图片" : "视频或语音", t.kept)
                  : fmt::format("文章《{}》的留言获取失败：{}。未保存{}，下次运行会重新下载", t.article.Name,
                                page.comment_failure, t.kept));
  return Outcome::Failed;
}

// Writes the built page in place of the file. False when it was not
// saved (said on stderr, unless the disk is full: the run's end says so).
bool write_page(Built_page& page, bool whole, Whole_file& file, Task& t) {
  // Before the save: the record must never call whole a file that a partial
  // page has replaced, even if the run ends right after.
  if (!whole) Record_failed(t.archive, t.article);
  std::string& why = page.save_problem;
  if (why.empty() && !page.started) why = file.Open();
  if (why.empty()) why = file.Write(page.text);
  if (why.empty()) why = file.Commit();
  if (why.empty()) return true;
  if (!Stopped_by_full_disk(why)) Report_loss(fmt::format("文章《{}》保存失败：{}：{}", t.article.Name, t.path(), why));
  return false;
}

// Whether the saved page is the whole article; what it lacks is said on
// stderr (missing images and media were said by their steps).
bool saved_whole(const std::string& bad, const Built_page& page, const Task& t) {
  if (!bad.empty()) {
    Report_loss(fmt::format("文章《{}》的{}，已按原样保存到 {}，下次运行会重新下载", t.article.Name, bad, t.path()));
    return false;
  }
  if (!page.comment_failure.empty()) {
    Report_loss(fmt::format("文章《{}》的留言获取失败：{}。页面已保存到 {}，但不含留言，下次运行会重新下载",
                            t.article.Name, page.comment_failure, t.path()));
    return false;
  }
  return page.missing_images == 0 && page.missing_media == 0;
}

// A whole page saved: the file's time set to the article's, and its entry
// in the record.
void record_whole(Task& t) {
  if (t.article.Date > 0)
    if (std::string time_problem = Set_file_time(t.path(), t.article.Date); !time_problem.empty())
      Report_note(fmt::format("文件 {} 的修改时间未能设为发布时间：{}", t.path(), time_problem));
  Record_saved(t.archive, t.article, t.name);
}

// What becomes of the answer to an article's page request: judged, built,
// written in place of the file if the keep rule lets it, and recorded; or
// the earlier copy kept, and said so.
Outcome take_answer(Response response, Task& t) {
  const Answer kind = answer_kind(response);
  if (const std::optional<Outcome> ended = judge_answer(response, kind, t)) return *ended;
  const std::string bad = kind == Answer::Damaged ? damage(response) : std::string();

  Whole_file file(t.path());
  Built_page page = build_page(std::move(response.body), t, file);
  // The whole article is asked for again: its page with its comments.
  if (asked_again(page, t))
    return page.comment_trouble == Comment_trouble::Refused ? Outcome::Refused : Outcome::Session_gone;
  const bool whole = bad.empty() && page.comment_failure.empty() && page.missing_images == 0 && page.missing_media == 0;
  // What Ctrl+C or a full disk cut short is dropped unsaved; the run's end says so once.
  if (!whole && (Interrupted() || Disk_full())) return Interrupted() ? Outcome::Dropped : Outcome::Failed;
  const New_copy fresh{whole, t.article.Comment_count, stored_files(t.article)};
  if (!May_replace(kind, fresh, t.earlier)) return say_not_replaced(fresh, page, t);

  if (!write_page(page, whole, file, t)) return Outcome::Failed;
  const bool markdown_saved = !t.conf.Markdown || save_markdown(page.text, t);
  if (!saved_whole(bad, page, t) || !markdown_saved) return Outcome::Failed;
  Give_back_buffer(std::move(page.text));
  record_whole(t);
  return Outcome::Saved;
}

// Stores again each image the saved page names whose file is gone, from the
// address the page noted for it: the page changes only if the image comes
// back under another extension. False when one could not be stored (said
// on stderr).
bool restore_images(std::string& page, Task& t) {
  const std::map<std::string, std::string> originals = Image_originals(page);
  std::string missing;
  std::size_t missing_count = 0;
  for (const std::string& file : Stored_files_in_page(page).images) {
    if (Is_stored_file(t.archive, file)) continue;
    const std::string key = file.substr(kImagesFolderName.size() + 1, 32);
    std::string error = "页面中没有记下它的原地址";
    std::string stored;
    if (auto it = originals.find(key); it != originals.end()) stored = Store_image(it->second, t.conf, error);
    if (stored.empty()) {
      ++missing_count;
      missing += fmt::format("{}{}（{}）", missing.empty() ? "" : "；", file, error);
      continue;
    }
    for (std::size_t at = 0; stored != file && (at = page.find(file, at)) != std::string::npos; at += stored.size())
      page.replace(at, file.size(), stored);
  }
  if (missing_count > 0)
    Report_loss(fmt::format("文章《{}》缺少 {} 张之前保存的图片，页面 {} 保持不变，下次加上 -img -u 运行会再试：{}",
                            t.article.Name, missing_count, t.path(), missing));
  return missing_count == 0;
}

// What a saved whole page lacks of what this run makes, made without asking
// for the page: its images stored (those gone from the folder, those still
// at their addresses) and the page pointed at them, its .md from the page.
Outcome complete_saved_page(const ArchiveEntry& entry, Task& t) {
  std::string page;
  if (std::string why = Read_whole_file(t.path(), page); !why.empty()) {
    Report_loss(fmt::format("文章《{}》的页面 {} 无法读取：{}", t.article.Name, t.path(), why));
    return Outcome::Failed;
  }
  Out(fmt::format("正在下载（{}/{}）：{}\n", t.seq, t.conf.Number, t.path()));
  if (t.conf.Images) {
    const std::string before = page;
    if (!restore_images(page, t)) return Outcome::Failed;
    Image_result images = Image_step(std::move(page), t.article, t.conf);
    page = std::move(images.page);
    // Missing images are said on stderr by the image step; the page as it
    // was stays.
    if (images.missing > 0) return Outcome::Failed;
    if (page != before) {
      if (std::string why = Save_whole_file(t.path(), page); !why.empty()) {
        if (!Stopped_by_full_disk(why))
          Report_loss(fmt::format("文章《{}》保存失败：{}：{}", t.article.Name, t.path(), why));
        return Outcome::Failed;
      }
      if (t.article.Date > 0) Set_file_time(t.path(), t.article.Date);
    }
    const Page_files files = Stored_files_in_page(page);
    t.article.Images = files.images;
    for (const std::string& file : files.media)
      t.article.Media.push_back({file, file.substr(file.size() - 4) == ".mp4" ? "video" : "voice", {}});
    t.article.Comment_count = entry.Comments;
    Record_saved(t.archive, t.article, t.name);
  }
  if (t.conf.Markdown && !save_markdown(page, t)) return Outcome::Failed;
  if (!File_exists(Pdf_path(t.archive, t.name))) Note_finished_page(t.archive, t.name, entry.Title);
  return Outcome::Saved;
}

// The task's work between taking and giving back its slot: its turn, the
// request, and what becomes of the answer, told to the pacer.
Outcome download_article(Article& article, const MainConf& conf, Run_session& run_session, std::int64_t seq,
                         Archive& archive, const std::string& name, Pacer& pacer, Client& client, char& asked) {
  const auto [session, generation] = run_session.current();
  Pace_ticket ticket = pacer.wait_turn();
  // The disk may have filled, Ctrl+C come, or the platform's refusals
  // stopped the run while this one waited.
  if (Interrupted()) return Outcome::Dropped;
  // Stopped before its turn: the caller says so.
  if (!ticket.held) return Outcome::Refused;
  if (Disk_full()) {
    pacer.give_back(ticket);
    pacer.not_started.fetch_add(1);
    return Outcome::Failed;
  }
  Response response = Fetch(client, Make_profile_request(article.Url));
  // A transfer Ctrl+C aborted is no answer of the platform's.
  if (Interrupted() && !response.complete) {
    pacer.give_back(ticket);
    return Outcome::Dropped;
  }
  asked = response.status == 429 ? 2 : 1;
  Task task{article, conf, session, run_session.renewable(), client, archive, name, seq, {}, {}};
  const Outcome outcome = take_answer(std::move(response), task);
  pacer.answered(ticket, outcome == Outcome::Refused, asked == 2);
  if (outcome == Outcome::Session_gone) {
    asked = 3;
    // Asked for again with the fresh session; without one (the wait ran
    // out), as a run of a link given: saved without its comments, said.
    run_session.renew_after(generation);
  }
  return outcome;
}

void count(Run_counts& counts, Outcome outcome) {
  if (outcome == Outcome::Dropped || outcome == Outcome::Refused || outcome == Outcome::Session_gone) return;
  (outcome == Outcome::Saved ? counts.saved : counts.failed).fetch_add(1);
}

// One article's task in its slot: the slot taken, the article downloaded
// under `name` (inside archive.folder) and counted, the slot given back.
// `client` is the worker's own, kept from one article to the next. A
// refused article is not counted: it is asked for again, or given up on by
// the caller.
Outcome download_in_slot(Article article, const MainConf& conf, Run_session& session, Slots& slots,
                         std::int64_t seq, Archive& archive, Run_counts& counts, const std::string& name,
                         Pacer& pacer, Client& client, char& asked) {
  slots.put(seq);
  const Outcome outcome = download_article(article, conf, session, seq, archive, name, pacer, client, asked);
  count(counts, outcome);
  slots.take();
  return outcome;
}

// The articles still to take, in list order, and those the platform
// refused, to be asked for again first. A worker waits while others are
// busy and the lists are empty: what they are downloading may come back.
struct Work {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, count = 0;
  std::deque<std::size_t> again;
  int busy = 0;

  /// The next article for a worker; nothing once all are done.
  std::optional<std::pair<std::size_t, bool>> take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !again.empty() || next < count || busy == 0; });
    if (!again.empty()) {
      const std::size_t index = again.front();
      again.pop_front();
      ++busy;
      return std::pair{index, true};
    }
    if (next < count) {
      ++busy;
      return std::pair{next++, false};
    }
    return std::nullopt;
  }
  /// The worker is done with its article; `refused`: it is to be asked for again.
  void done(std::size_t index, bool refused) {
    {
      std::lock_guard lock(mu);
      if (refused) again.push_back(index);
      --busy;
    }
    cv.notify_all();
  }
};

}  // namespace

void Say_refused(const Article& article, const std::string& file_name, bool too_many) {
  const std::string kept = File_exists(file_name) ? fmt::format("；之前保存的 {} 保持不变", file_name) : "";
  Report_loss(too_many
                  // Still too many requests after the retries: a refusal, not the page.
                  ? fmt::format("文章《{}》的请求被平台拒绝（429 请求过多），未保存{}，下次运行会重新下载", article.Name, kept)
                  : fmt::format("文章《{}》返回的是平台的验证页面（请求过于频繁），不是文章，未保存{}，下次运行会重新下载",
                                article.Name, kept));
}

Copy_state Saved_copy_state(Archive& a, const std::optional<ArchiveEntry>& e) {
  if (!e) return Copy_state::Needs_page;
  if (e->Removed != 0) return Copy_state::Settled;
  if (!e->Whole || e->File.empty() || !File_exists(a.folder + e->File)) return Copy_state::Needs_page;
  Copy_state state = Copy_state::Settled;
  const bool markdown = a.wants_markdown && !File_exists(Markdown_path(a, *e));
  const bool pdf = a.wants_pdf && !File_exists(Pdf_path(a, e->File));
  if (!markdown && !pdf && !a.wants_images && !a.wants_media) return Copy_state::Settled;
  std::string page;
  if (!Read_whole_file(a.folder + e->File, page).empty()) return Copy_state::Needs_page;
  // A page too large to convert has no .md, and no later run makes one.
  if (markdown && Markdown_region_size(page) <= kMarkdownRegionCap) state = Copy_state::Needs_files;
  if (pdf) state = Copy_state::Needs_files;
  const Page_needs needs =
      What_page_needs(page, a.wants_images, a.wants_media, [&](const std::string& f) { return Is_stored_file(a, f); });
  // A medium's address expires: only its page gives a fresh one.
  if (needs.media) return Copy_state::Needs_page;
  return needs.images ? Copy_state::Needs_files : state;
}

bool Settled(Archive& a, const std::optional<ArchiveEntry>& e) { return Saved_copy_state(a, e) == Copy_state::Settled; }

Outcome Complete_saved_page(const ArchiveEntry& entry, Article article, const MainConf& conf, Archive& archive,
                            Run_counts& counts, Client& client, std::int64_t seq) {
  const Session no_session;
  Task task{article, conf, no_session, false, client, archive, entry.File, seq, {}, {}};
  const Outcome outcome = complete_saved_page(entry, task);
  count(counts, outcome);
  return outcome;
}

bool May_start(Run_counts& counts, Pacer& pacer) {
  if (Interrupted()) return false;
  if (!pacer.stopped.load() && !Disk_full()) return true;
  pacer.not_started.fetch_add(1);
  counts.failed.fetch_add(1);
  return false;
}

Outcome Take_fetched_page(Response response, Article& article, const MainConf& conf, Client& client,
                          Archive& archive, Run_counts& counts, const std::string& name,
                          std::int64_t seq) {
  const Session no_session;
  Task task{article, conf, no_session, false, client, archive, name, seq, {}, {}};
  const Outcome outcome =
      Interrupted() && !response.complete ? Outcome::Dropped : take_answer(std::move(response), task);
  count(counts, outcome);
  return outcome;
}

void Download_articles(const std::vector<Article>& articles, const MainConf& conf, Run_session& session,
                       Archive& archive, Run_counts& counts, Pacer& pacer) {
  Slots slots;
  const std::size_t count = articles.size();

  // Names are given out before any task starts, oldest article first, so
  // that a title shared by several articles goes plain to the earliest one,
  // as it would had each been archived in a run of its own as it appeared.
  std::vector<std::string> names(count);
  std::vector<Copy_state> state(count, Copy_state::Needs_page);
  std::vector<std::optional<ArchiveEntry>> entries(count);
  for (std::size_t i = count; i-- > 0;) {
    if (conf.Update) {
      entries[i] = Recorded(archive, articles[i]);
      state[i] = Saved_copy_state(archive, entries[i]);
      if (state[i] == Copy_state::Settled) continue;
    }
    names[i] = Reserve_name(archive, articles[i]);
  }

  // At most ten workers take the articles in list order; each runs one task
  // at a time, so no more threads exist than slots, however long the list.
  // An article the platform refused is asked for again once the pause the
  // pacer took is over; when the platform still refuses after the longest
  // pause no new download starts: more requests would only make a block
  // last longer.
  Work work;
  work.count = count;
  // 1: its page was asked for; 2: and the last answer was 429; 3: and its
  // comments' session was gone.
  std::vector<char> asked(count, 0);
  auto worker = [&] {
    Client client;  // one handle per worker: set up once, not per article
    while (const auto taken = work.take()) {
      const auto [index, again] = *taken;
      bool refused = false;
      if (Interrupted()) {
        // Left for the next run, not counted: the run's end says so.
      } else if (state[index] == Copy_state::Settled) {
        counts.skipped.fetch_add(1);
      } else if (state[index] == Copy_state::Needs_files) {
        Complete_saved_page(*entries[index], articles[index], conf, archive, counts, client, std::int64_t(index));
      } else if (again && pacer.stopped.load()) {
        // Refused before and not asked for again.
        if (asked[index] == 3)
          Report_loss(fmt::format("文章《{}》的留言需要新的链接，因平台的拒绝已停止下载，未保存，下次运行会重新下载",
                                  articles[index].Name));
        else
          Say_refused(articles[index], archive.folder + names[index], asked[index] == 2);
        counts.failed.fetch_add(1);
      } else if (May_start(counts, pacer)) {
        const Outcome outcome = download_in_slot(articles[index], conf, session, slots, std::int64_t(index), archive,
                                                 counts, names[index], pacer, client, asked[index]);
        refused = (outcome == Outcome::Refused || outcome == Outcome::Session_gone) && !Interrupted();
        if (refused && asked[index] == 0) {
          // The run stopped before its page was asked for.
          refused = false;
          pacer.not_started.fetch_add(1);
          counts.failed.fetch_add(1);
        }
      }
      work.done(index, refused);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(count, kSlots); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
}
