#include "pipeline/comments.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "page/article_page.hpp"
#include "page/comment_html.hpp"
#include "net/platform_requests.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"
#include "base/text_find.hpp"

namespace {

// The comment thread id declaration in a page; group 1 is the id.
const RE2 kCommentIdPattern("var comment_id = \"([1-9][0-9]*)\"");
// The account and message identifiers in an article address.
const RE2 kArticleIdsPattern("__biz=(.*)&mid=(.*)&idx=(.*)&sn=");

}  // namespace

std::string Comment_url(std::string_view biz, std::string_view mid, std::string_view idx,
                        std::string_view comment_id, std::string_view token) {
  const std::string& filler = Filler_value();
  return fmt::format(
      "https://{}/mp/appmsg_comment?action=getcomment&scene=0&appmsgid={}&idx={}&comment_id={}"
      "&offset=0&limit=100&send_time=&uin={}&key={}&pass_ticket=&wxtoken={}&devicetype=android-28"
      "&clientversion=27001543&__biz={}&appmsg_token={}&x5=0&f=json",
      Platform_host(), mid, idx, comment_id, filler, filler, filler, biz, token);
}

std::string Cookie_header_value(const CookieMap& cookies) {
  std::string out;
  for (const auto& [name, raw] : cookies) {
    std::string value;
    value.reserve(raw.size());
    for (unsigned char c : raw)
      if (c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\') value += char(c);
    if (value.find_first_of(" ,") != std::string::npos) value = '"' + value + '"';
    if (!out.empty()) out += "; ";
    // Control bytes in a name could end the header line early.
    for (unsigned char c : name)
      if (c >= 0x20 && c != 0x7f) out += char(c);
    out += '=';
    out += value;
  }
  return out;
}

std::string Comment_answer_problem(const Response& answer) {
  if (!answer.received) return answer.error;
  if (!answer.complete) return fmt::format("回答未完整接收（{}）", answer.error);
  if (answer.status / 100 != 2) return fmt::format("平台返回错误状态 {}", answer.status);
  return Comment_body_problem(answer.body);
}

bool Comment_refused(const Response& answer) {
  if (!answer.received) return false;
  if (answer.status == 429) return true;
  // A comment's text may hold the verification page's words; JSON is no page.
  const std::size_t first = answer.body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && answer.body[first] != '{' &&
         Classify_page(answer.body) == PageKind::Verification;
}

Comment_plan Plan_comments(std::string_view page, Article& article) {
  Comment_plan plan;
  std::string id;
  if (!RE2::PartialMatch(page, kCommentIdPattern, &id)) return plan;
  article.Comment_id = id;
  if (!article.Sessionless && !RE2::PartialMatch(article.Url, kArticleIdsPattern, &plan.biz, &plan.mid, &plan.idx))
    return plan;
  plan.run = true;
  plan.at = Find_text(page, kToastMarker);
  return plan;
}

std::string Comment_block(const Comment_plan& plan, Article& article, const Session& session, Client& client,
                          std::string& failure, Comment_trouble* trouble) {
  failure.clear();
  if (trouble) *trouble = Comment_trouble::None;
  if (!plan.run) return {};
  // An article fetched from its own link has no session to ask with: it
  // gets the block for no comments, and nothing is lost.
  Response answer;
  if (!article.Sessionless) {
    const std::string comment_url =
        Comment_url(plan.biz, plan.mid, plan.idx, article.Comment_id, session.token);
    Request request = Make_profile_request(comment_url);
    if (std::string cookie = Cookie_header_value(session.cookies); !cookie.empty())
      request.headers.push_back("Cookie: " + cookie);
    answer = Fetch(client, request);
    failure = Comment_answer_problem(answer);
    if (trouble && Comment_refused(answer)) *trouble = Comment_trouble::Refused;
    // Only a failed answer is read again for the platform's reason.
    else if (trouble && !failure.empty() && answer.complete && answer.status / 100 == 2 &&
             Comment_body_says_no_session(answer.body))
      *trouble = Comment_trouble::Session_gone;
  }
  // A failed answer gives the block for no comments, as an answer without
  // comments does.
  std::string block = Comment_html(failure.empty() ? std::string_view(answer.body) : std::string_view());
  if (plan.at != std::string_view::npos) article.Comment_count = Count_elected(block);
  return block;
}

std::string Comment_step(std::string page, Article& article, const Session& session, Client& client,
                         std::string& failure, Comment_trouble* trouble) {
  const Comment_plan plan = Plan_comments(page, article);
  const std::string block = Comment_block(plan, article, session, client, failure, trouble);
  if (plan.at != std::string_view::npos) page.insert(plan.at, block);
  return page;
}
