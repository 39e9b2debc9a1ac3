// A saved article page as a Markdown document (-md): YAML front matter, the
// article as CommonMark with GFM tables, the elected comments last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// What the front matter says about the article. An empty field (a date of 0)
/// is unknown and left out of the front matter.
struct Markdown_meta {
  std::string title;     ///< also the document's first heading
  std::string account;   ///< the account's name
  std::string author;
  std::string url;       ///< the article's original address
  std::int64_t date_ms = 0;  ///< publication time in ms since the epoch; 0 = unknown
};

/// The page as the program saves it, as Markdown: front matter, `# title`,
/// the element with id js_content (the whole body when there is none), and a
/// last section `## 精选留言` when the page holds a comment block. Images keep
/// the page's own `src`, so under -img they point into images/ beside the page.
/// Every piece of text is escaped so that a CommonMark renderer shows it as the
/// page does; emphasis that CommonMark's delimiter rules would not take (common
/// next to Chinese punctuation) is written as <strong>/<em>. One gumbo parse of
/// the page from the article's element to the toast marker (the comment block
/// sits just before it), and one walk, linear in the page's size (gumbo's own
/// parse also grows with the page's nesting depth).
std::string Page_markdown(std::string_view page, const Markdown_meta& meta);

/// Whether this build converts at all: it needs the HTML parser (gumbo),
/// which a Windows build may lack.
bool Markdown_available();

/// The time as `YYYY-MM-DDTHH:MM:SS+08:00` (China Standard Time); empty for 0
/// and for times outside the years 1 to 9999.
std::string China_time_iso(std::int64_t ms);
