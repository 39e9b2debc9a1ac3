#include "page/page_rewrite.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text_find.hpp"

namespace {

// Compacts a text in place: the caller walks it left to right, keeping the
// bytes between matches and writing each replacement, which is never
// longer than what it replaces, so writes never overtake reads.
struct Compactor {
  std::string& s;
  std::size_t write = 0;   // end of the finished part
  std::size_t copied = 0;  // read position: bytes before it are handled

  void replace(std::size_t hit, std::size_t length, std::string_view with) {
    keep_until(hit);
    std::memcpy(s.data() + write, with.data(), with.size());
    write += with.size();
    copied = hit + length;
  }
  void keep_until(std::size_t pos) {
    if (write != copied) std::memmove(s.data() + write, s.data() + copied, pos - copied);
    write += pos - copied;
    copied = pos;
  }
  void finish() {
    keep_until(s.size());
    s.resize(write);
  }
};

// Replaces every occurrence of `from` by the shorter `to`, in place,
// scanning left to right over non-overlapping occurrences.
void shrink_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t hit = Find_text(s, from);
  if (hit == std::string_view::npos) return;
  Compactor c{s};
  do {
    c.replace(hit, from.size(), to);
  } while ((hit = Find_text(s, from, c.copied)) != std::string_view::npos);
  c.finish();
}

// Replaces the leftmost occurrence of `from` in place.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (std::size_t hit = Find_text(s, from); hit != std::string_view::npos)
    s.replace(hit, from.size(), to);
}

// The three "all" rewrites of lazy images and escaped ampersands in one
// pass, in place, with the same result as running them one after another:
//   data-src="http://  -> data-src="https://
//   data-src           -> src
//   &amp;              -> &
// None of the three can create or destroy an occurrence of another, and
// none overlaps itself, so one left-to-right scan sees the same matches.
void images_and_ampersands(std::string& s) {
  static constexpr std::string_view kDataSrc = "data-src";
  static constexpr std::string_view kHttp = "=\"http://";
  static constexpr std::string_view kAmp = "&amp;";
  Compactor c{s};
  const std::string_view text(s);  // reads stay ahead of the compactor's writes
  // The next occurrence of each at or after the read position: the nearer
  // one is the next match, as a byte-by-byte scan would meet it.
  std::size_t next_d = Find_text(text, kDataSrc), next_amp = Find_text(text, kAmp);
  for (;;) {
    if (next_d != std::string_view::npos && next_d < c.copied) next_d = Find_text(text, kDataSrc, c.copied);
    if (next_amp != std::string_view::npos && next_amp < c.copied) next_amp = Find_text(text, kAmp, c.copied);
    const std::size_t hit = std::min(next_d, next_amp);
    if (hit == std::string_view::npos) break;
    if (hit == next_d) {
      if (text.compare(hit + kDataSrc.size(), kHttp.size(), kHttp) == 0)
        c.replace(hit, kDataSrc.size() + kHttp.size(), "src=\"https://");
      else
        c.replace(hit, kDataSrc.size(), "src");
    } else {
      c.replace(hit, kAmp.size(), "&");
    }
  }
  c.finish();
}

}  // namespace

std::string Rewrite_page(std::string page, std::string_view article_url,
                         std::string_view stylesheet_address, std::int64_t date_ms) {
  // All in place: the rewrites that may hit many times only shrink the
  // text, and the four that replace only the first occurrence are splices.
  shrink_all(page, "user-select", "usr-select");
  replace_first(page, "class=\"pay__gift\"", "class=\"pay__gift\" style=\"display:none;\"");
  replace_first(page, "<meta property=\"twitter:site\" content=\"微信公众平台\" />",
                fmt::format("<meta name=\"referrer\" content=\"never\"><link rel=\"stylesheet\" href=\"{}\">",
                            stylesheet_address));
  images_and_ampersands(page);
  replace_first(page, "f=new Date(1e3*e)",
                date_ms != 0 ? fmt::format("f=new Date({})", date_ms) : std::string("f=new Date()"));
  replace_first(page, "href=\"javascript:void(0);\" id=\"js_name\"",
                fmt::format("href=\"{}\" id=\"js_name\"", article_url));
  return page;
}
