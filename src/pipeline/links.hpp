// Articles named by their own links: a single-article link, and the lines
// of a -f file (history, article, album and other links, each handed on in turn).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "base/article.hpp"
#include "pipeline/downloader.hpp"

/// The links of a -f file, one per line: blank lines and lines starting
/// with "#" ignored, surrounding blanks and quotes dropped, http made https.
/// Lines that are no link of a known kind are left out and named ("第 N 行")
/// in `bad_lines`.
std::vector<std::string> Links_in_file(std::string_view text, std::vector<std::string>& bad_lines);

/// Saves the one article of a single-article link (`link`, sent as given
/// but for "&amp;" separators, read as "&": see Address_to_request)
/// as an account's article is saved; its identity, title and time come from
/// the page. No comment request: the link carries no history session. Under
/// -u an article the record holds by its link or its identity is skipped.
/// `seq` numbers its progress line; `client` is the caller's, kept from one
/// link to the next.
void Download_linked_article(const std::string& link, std::int64_t seq, const MainConf& conf, Archive& archive,
                             Pacer& pacer, Client& client);
