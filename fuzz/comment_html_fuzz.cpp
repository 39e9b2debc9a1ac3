// The comment block on arbitrary bodies: always a whole block, whatever came.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "page/comment_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = Comment_html(std::string_view(reinterpret_cast<const char*>(data), size));
  static constexpr std::string_view head =
      "<div class=\"discuss_container\" id=\"js_cmt_main\" style=\"display: block;\">";
  static constexpr std::string_view tail = "</ul></div></div>";
  if (out.size() < 245 || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    __builtin_trap();
  return 0;
}
