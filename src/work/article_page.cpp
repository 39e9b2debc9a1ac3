#include "work/article_page.hpp"

#include <array>

#include <re2/re2.h>

namespace {

constexpr std::array<std::string_view, 4> kVerification = {
    "环境异常", "完成验证后即可继续访问", "操作频繁", "访问过于频繁"};
constexpr std::array<std::string_view, 3> kRemoval = {
    "该内容已被发布者删除", "此内容因违规无法查看", "此内容被投诉且经审核涉嫌侵权"};

template <std::size_t N>
std::string_view first_found(std::string_view page, const std::array<std::string_view, N>& wordings) {
  for (std::string_view w : wordings)
    if (page.find(w) != std::string_view::npos) return w;
  return {};
}

}  // namespace

bool Has_article_content(std::string_view page) {
  return page.find("id=\"js_content\"") != std::string_view::npos;
}

PageKind Classify_page(std::string_view page) {
  if (Has_article_content(page)) return PageKind::Article;
  // A notice of removal is the more specific answer: a removed article's
  // page may also carry a generic wording.
  if (!first_found(page, kRemoval).empty()) return PageKind::Removed;
  if (!first_found(page, kVerification).empty()) return PageKind::Verification;
  return PageKind::Unknown;
}

std::string_view Removal_wording(std::string_view page) { return first_found(page, kRemoval); }

Page_names Names_in_page(std::string_view page) {
  static const RE2 account("id=\"js_name\">\\s*([^<]*?)\\s*</a>");
  static const RE2 author("<meta name=\"author\" content=\"([^\"]*)\"");
  Page_names names;
  RE2::PartialMatch(page, account, &names.account);
  RE2::PartialMatch(page, author, &names.author);
  return names;
}
