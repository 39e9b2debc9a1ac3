// The page-to-Markdown conversion on arbitrary bytes: the first line is the
// title, the rest the page. It must return valid UTF-8 whatever came, and
// its size must stay within a constant factor of the input's, so that no
// nesting or repetition makes it grow faster than the page. (The factor: a
// line break inside 16 nested containers repeats up to about 180 bytes of
// line prefixes.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "convert/markdown.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  Markdown_meta meta;
  meta.title = std::string(in.substr(0, nl));
  meta.url = "https://mp.weixin.qq.com/s?__biz=A&mid=1";
  meta.date_ms = 1714492800000;
  const std::string_view page = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  const std::string md = Page_markdown(page, meta);
  if (!valid_utf8(md)) __builtin_trap();
  if (md.size() > 4096 + 200 * size) __builtin_trap();
  return 0;
}
