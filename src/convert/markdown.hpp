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
/// A page whose article region is larger than Markdown_fits allows gives an
/// empty text. At most kMarkdownConversions conversions run at once; more
/// wait for their turn.
std::string Page_markdown(std::string_view page, const Markdown_meta& meta);

/// The largest article region (the part of a page that is parsed) converted:
/// the parser's tree takes up to about 100 times the region's bytes (many
/// small elements), so ten downloads converting at the cap at once could
/// take gigabytes; real articles' regions are a few hundred KB at most.
inline constexpr std::size_t kMarkdownRegionCap = std::size_t(1) << 20;
/// Conversions at the same time: they are CPU-bound, and the memory a run
/// may take for them is this many times the largest tree.
inline constexpr int kMarkdownConversions = 3;

/// The size of the page's article region, the part Page_markdown parses.
std::size_t Markdown_region_size(std::string_view page);

