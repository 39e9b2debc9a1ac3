// Album page decoding on arbitrary bodies, as the outer document and as
// the article list of an otherwise well-formed page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/album.hpp"

namespace {

void check(const AlbumPage& page) {
  // A page is either an album page or an error with its reason, never both.
  if (page.ok != page.problem.empty() || (page.ok && page.ret != 0)) __builtin_trap();
  if (!page.ok && (!page.items.empty() || page.more)) __builtin_trap();
  for (const auto& item : page.items) {
    // Every scheme is made https; "&amp;" is read once, so "&amp;amp;"
    // keeps one, as it was written.
    if (item.url.find("https") == std::string::npos || item.url.find("http://") != std::string::npos)
      __builtin_trap();
    for (const std::string* id : {&item.msgid, &item.itemidx})
      for (char c : *id)
        if (c < '0' || c > '9') __builtin_trap();
    if (item.create_time < 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  check(Decode_album_page(body));
  check(Decode_album_page(R"({"base_resp":{"ret":0},"getalbum_resp":{"continue_flag":"1","article_list":)" + body +
                          "}}"));
  return 0;
}
