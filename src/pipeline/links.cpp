#include "pipeline/links.hpp"

#include <fmt/format.h>

#include "page/article_page.hpp"
#include "pipeline/comments.hpp"
#include "base/file_names.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "net/http_client.hpp"
#include "net/platform_requests.hpp"
#include "base/url.hpp"

namespace {

// Under -u, what the saved copy of a known article asks for: nothing (the
// article is skipped), its files only (fetched with no page request), or
// its page. True when the article is done with.
bool settled_by_saved_copy(const std::optional<ArchiveEntry>& known, const MainConf& conf, Archive& archive,
                           Run_counts& counts, Client& client, std::int64_t seq) {
  const Copy_state state = Saved_copy_state(archive, known);
  if (state == Copy_state::Settled) {
    counts.skipped.fetch_add(1);
    return true;
  }
  if (state != Copy_state::Needs_files) return false;
  Article saved;
  saved.Url = known->Url;
  saved.Key = known->Key;
  saved.Title = known->Title;
  saved.Name = Sanitize_title(known->Title);
  saved.Date = known->Date;
  saved.Sessionless = true;
  Complete_saved_page(*known, std::move(saved), conf, archive, counts, client, seq);
  return true;
}

// Names the article from its page (else from a query-form link, else from
// what the record knows): its key, title, file name and time. An article
// met before, by its link or in its account's history, keeps its entry.
void identify_from_page(std::string_view page, Article& article, std::optional<ArchiveEntry>& known,
                        Archive& archive) {
  const Page_identity id = Identity_in_page(page);
  const std::string link_key = Article_key(article.Url);
  if (!id.key().empty()) article.Key = id.key();
  else if (link_key != article.Url) article.Key = link_key;
  else if (known) article.Key = known->Key;
  if (!article.Key.empty())
    if (auto by_id = Recorded(archive, article)) known = std::move(by_id);
  article.Title = !id.title.empty() ? id.title : known ? known->Title : std::string();
  article.Name = Sanitize_title(article.Title);
  article.Date = id.time_s > 0 ? id.time_s * 1000 : known ? known->Date : 0;
}

// The loss of a page that says neither what article it is nor the record
// knows: there is nothing to name a file after.
void report_unnamed_page(const Response& response, const std::string& shown, Run_counts& counts) {
  const PageKind kind = Classify_page(response.body);
  Report_loss(kind == PageKind::Removed
                  ? fmt::format("文章链接 {} 的文章已被平台删除（“{}”），未保存", shown, Removal_wording(response.body))
                  : fmt::format("文章链接 {} 返回的页面{}不是可识别的文章（没有标题或文章标识），未保存", shown,
                                response.status / 100 == 2 ? "" : fmt::format("（状态 {}）", response.status)));
  counts.failed.fetch_add(1);
}

// The page of the link, asked for again after each pause the pacer takes
// for a refusal, until the platform still refuses after the longest one
// (said, and counted). Nothing when there is no answer to take: Ctrl+C, a
// stop before its turn, or that last refusal.
std::optional<Response> fetch_paced(const std::string& link, const std::string& shown, Run_counts& counts,
                                    Pacer& pacer, Client& client) {
  Response response;
  for (bool refused = false;;) {
    if (refused && pacer.stopped.load()) {
      Report_loss(response.status == 429
                      ? fmt::format("文章链接 {} 的请求被平台拒绝（429 请求过多），未保存", shown)
                      : fmt::format("文章链接 {} 返回的是平台的验证页面（请求过于频繁），不是文章，未保存", shown));
      counts.failed.fetch_add(1);
      return std::nullopt;
    }
    if (!refused && !May_start(counts, pacer)) return std::nullopt;
    Pace_ticket ticket = pacer.wait_turn();
    if (Interrupted()) return std::nullopt;
    if (!ticket.held) continue;  // stopped while it waited: said above, or by May_start
    response = Fetch(client, Make_profile_request(Address_to_request(link)));
    // A transfer Ctrl+C aborted is no answer: the run's end says so.
    if (Interrupted() && !response.complete) {
      pacer.give_back(ticket);
      return std::nullopt;
    }
    refused = response.received && (response.status == 429 || Classify_page(response.body) == PageKind::Verification);
    pacer.answered(ticket, refused, response.status == 429);
    if (!refused) return response;
  }
}

// True when the saved copy holds elected comments, which a page fetched
// without a session cannot have: that copy stays, whole or not.
bool copy_with_comments_stays(const Archive& archive, const Article& article, const std::string& name,
                              Run_counts& counts) {
  std::string earlier;
  if (!Read_whole_file(archive.folder + name, earlier).empty() || Count_elected(earlier) == 0) return false;
  Report_note(fmt::format("文章《{}》已在存档中（{}，含留言），文章链接取不到留言，保留原副本", article.Name, name));
  counts.skipped.fetch_add(1);
  return true;
}

}  // namespace

void Download_linked_article(const std::string& link, std::int64_t seq, const MainConf& conf, Archive& archive,
                             Run_counts& counts, Pacer& pacer, Client& client) {
  Article article;
  // What is kept (record, index, page) is the link without its secret
  // values; the request is the link as given.
  article.Url = Link_without_secrets(link);
  article.Sessionless = true;
  const std::string shown = Mask_link(link);
  // The record may know the link already, by the identity it carries or as
  // the address an earlier run fetched.
  auto known = Recorded(archive, article);
  if (!known) known = Record_find_by_url(archive.record, article.Url);
  if (conf.Update && settled_by_saved_copy(known, conf, archive, counts, client, seq)) return;
  std::optional<Response> fetched = fetch_paced(link, shown, counts, pacer, client);
  if (!fetched) return;
  Response& response = *fetched;
  if (!response.received) {
    Report_loss(fmt::format("文章链接 {} 下载失败：{}，未保存", shown, response.error));
    counts.failed.fetch_add(1);
    return;
  }
  identify_from_page(response.body, article, known, archive);
  if (conf.Update && Settled(archive, known)) {
    counts.skipped.fetch_add(1);
    return;
  }
  if (article.Key.empty() || article.Name.empty()) return report_unnamed_page(response, shown, counts);
  const std::string name = Reserve_name(archive, article);
  if (copy_with_comments_stays(archive, article, name, counts)) return;
  Take_fetched_page(std::move(response), article, conf, client, archive, counts, name, seq);
}
