// The single-article task: the one article of an article's own link, saved
// as an account's article is saved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "base/article.hpp"
#include "pipeline/downloader.hpp"

/// Saves the one article of a single-article link (`link`, sent as given
/// but for "&amp;" separators, read as "&": see Address_to_request)
/// as an account's article is saved; its identity, title and time come from
/// the page. No comment request: the link carries no history session. Under
/// -u an article the record holds by its link or its identity is skipped.
/// `seq` numbers its progress line; `client` is the caller's, kept from one
/// link to the next.
void Download_linked_article(const std::string& link, std::int64_t seq, const MainConf& conf, Archive& archive,
                             Run_counts& counts, Pacer& pacer, Client& client);
