// The comment step: the page's comment id, the comment address, the Cookie
// header, and the block inserted before the toast marker.
#pragma once

#include <string>
#include <string_view>

#include "base/article.hpp"
#include "net/http_client.hpp"
#include "page/saved_page.hpp"

/// The comment endpoint address with its eighteen parameters.
std::string Comment_url(std::string_view biz, std::string_view mid, std::string_view idx,
                        std::string_view comment_id, std::string_view token);

/// The value of the Cookie header for the map; empty for an empty map.
std::string Cookie_header_value(const CookieMap& cookies);

/// Why a comment answer is not the article's comments (no answer, cut
/// short, an error status, not JSON, the platform's error code); empty when
/// it is.
std::string Comment_answer_problem(const Response& answer);

/// Whether a comment answer is the platform's refusal: 429, or its
/// verification page where JSON was asked for.
bool Comment_refused(const Response& answer);

/// What a comment answer says beside the comments that the run acts on.
enum class Comment_trouble {
  None,
  Refused,       ///< a verification page or 429 (the pace's business)
  Session_gone,  ///< the session it was asked with is gone ("no session")
};

/// What the comment step finds in a page before the comments are asked for.
struct Comment_plan {
  bool run = false;  ///< the page names its comment thread (and the link says whose it is)
  std::size_t at = std::string_view::npos;  ///< where the block goes: the first toast marker; npos: nowhere
  std::string biz, mid, idx;  ///< whose thread, from the article's link (none without a session)
};

/// The first half of the comment step: the page's comment id (kept in
/// article.Comment_id) and the block's place. The page need not stay in
/// memory for the second half.
Comment_plan Plan_comments(std::string_view page, Article& article);

/// The second half: for a plan that runs, fetches the comments with the
/// task's client (none for an article without a session) and returns their
/// block; for one that does not, returns nothing. Sets
/// article.Comment_count when the block has a place. When the comments
/// could not be fetched, `failure` says why and the block is the one for no
/// comments. `trouble`, when given, says whether the platform refused the
/// request or said the session is gone.
std::string Comment_block(const Comment_plan& plan, Article& article, const Session& session, Client& client,
                          std::string& failure, Comment_trouble* trouble = nullptr);

/// The whole comment step: finds the page's comment id, fetches the
/// comments with the task's client and inserts the block before the first
/// toast marker. Sets article.Comment_count. When the comments could not be
/// fetched, `failure` says why and the block inserted is the one for no
/// comments. Returns the page text, changed or not. `trouble` as for
/// Comment_block.
std::string Comment_step(std::string page, Article& article, const Session& session, Client& client,
                         std::string& failure, Comment_trouble* trouble = nullptr);
