// -find: the visible text of a saved page, the case folding that queries
// and stored text share, the snippet around a match, and the search of a
// folder's archive that the command line runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "archive/record.hpp"

/// The text a reader sees in the page's article element (id="js_content"):
/// tags, comments, scripts and styles left out, entities decoded, block
/// elements and runs of whitespace made one space, no space at either end.
/// Empty when the page has no such element.
std::string Article_text(std::string_view page);

/// Full Unicode case folding (utf8proc, as file names are compared), one
/// character at a time, so that a folded query is found in a folded text
/// exactly where it is found in the text ignoring case. Bytes that are not
/// UTF-8 are kept.
std::string Search_fold(std::string_view text);

/// A query as it is searched: runs of whitespace made one space (stored text
/// has no others), none at either end, then folded.
std::string Search_query(std::string_view typed);

/// What the record stores of a saved page for search.
SearchText Search_text_of(std::string key, std::string title, std::string_view page);

/// About `around` characters of `text` either side of the first place that
/// `folded_query` is found in it ignoring case, whole characters, with "…"
/// where text was cut off; the start of the text when it is not found (a
/// match in the title only).
std::string Search_snippet(std::string_view text, std::string_view folded_query, std::size_t around = 30);

/// Brenvale -find: prints the whole articles of the archive in the folder
/// of path prefix `path` whose title or text contains `query` and whose
/// page is still there, newest first, after storing the text of those not
/// yet searchable. Makes a record only to import the JSON record of an
/// earlier version; search tables found damaged are made anew from the
/// pages (said on stderr). Returns the exit status: 0 something matched,
/// 1 nothing did, 2 the folder's archive could not be searched (said on
/// stderr).
int Find(std::string_view query, const std::string& path);
