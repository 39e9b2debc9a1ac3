// Download: the scheduler, the per-article task, the page rewrites and the
// comment step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "work/data_structure.hpp"
#include "work/request_profile.hpp"

/// The comment thread id declaration in a page; group 1 is the id.
extern const RE2 CMT_ID_REG;
/// The account and message identifiers in an article address.
extern const RE2 ATC_URL_REG;

/// The toast marker before which the comment block goes.
inline constexpr std::string_view kToastMarker = "<div id=\"js_like_toast\" style=\"display: none;\">";

/// The eight page rewrites, in order, on one page text; linear in its size
/// and done in place on the text it is given.
std::string Rewrite_page(std::string page, std::string_view article_url,
                         std::string_view stylesheet_address);

/// The comment endpoint address with its eighteen parameters.
std::string Comment_url(std::string_view biz, std::string_view mid, std::string_view idx,
                        std::string_view comment_id, std::string_view token);

/// The value of the Cookie header for the map; empty for an empty map.
std::string Cookie_header_value(const CookieMap& cookies);

/// The comment step: finds the page's comment id, fetches the comments with
/// the task's client and inserts the block before the first toast marker.
/// Returns the page text, changed or not.
std::string Comment_step(std::string article_content_str, Article& article, const MainConf& conf,
                         const CookieMap& cookies, Client& client);

/// A bounded queue of slots: put blocks while it holds `capacity` entries.
struct SlotQueue;

/// One article's task: slot, fetch, progress line, rewrites, comments, save.
void SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq);

/// Downloads the first conf.Number articles (all when negative), at most
/// ten at a time, then prints the completion line.
void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies);
