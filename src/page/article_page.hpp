// What a fetched page is: the article, or one of the platform's pages that
// stand in its place (a verification page when articles are asked for too
// fast, a notice that the article was removed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// What a page answered with status 2xx is.
enum class PageKind {
  Article,       ///< it holds the article's content element
  Verification,  ///< the platform wants a human check first ("环境异常", "操作频繁", ...)
  Removed,       ///< the article was deleted or banned ("该内容已被发布者删除", ...)
  Unknown,       ///< no content element and no known wording: not known to be an article
};

/// Whether a page holds the article's content element (id="js_content"),
/// which every real article page carries.
bool Has_article_content(std::string_view page);

/// What the page is. Only a page without the content element can be a
/// verification page or a removal notice: an article whose text mentions
/// "操作频繁" is still an article.
PageKind Classify_page(std::string_view page);

/// The wording of a removal notice found in the page, for the user; empty
/// when none.
std::string_view Removal_wording(std::string_view page);

/// The account's name and the author as the page shows them (the account
/// link's text, the author meta tag); empty when the page has none.
struct Page_names {
  std::string account;
  std::string author;
};
Page_names Names_in_page(std::string_view page);

/// What an article page says of itself, as the platform writes it into the
/// page's script: the account (__biz), the message id (mid), the position
/// in the message (idx), the title and the publication time. Fields the
/// page lacks stay empty (0).
struct Page_identity {
  std::string biz, mid, idx;
  std::string title;         ///< entities decoded
  std::int64_t time_s = 0;   ///< publication time, Unix seconds
  /// "__biz/mid/idx" as the record keys articles; empty unless all three are there.
  std::string key() const;
};
Page_identity Identity_in_page(std::string_view page);
