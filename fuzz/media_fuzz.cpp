// The media reader on any page: every placeholder lies inside the page, in
// order, without overlap; every address to fetch is http(s); and putting a
// player in place of each one keeps the text around them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "page/page_media.hpp"
#include "base/text.hpp"

namespace {

bool is_web(std::string_view u) { return Starts_with_nocase(u, "http://") || Starts_with_nocase(u, "https://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  const auto media = Find_media(page);
  std::size_t end = 0;
  std::map<std::size_t, Local_medium> local;
  for (std::size_t k = 0; k < media.size(); ++k) {
    const Page_medium& m = media[k];
    if (m.at + m.len > page.size()) __builtin_trap();
    // A video post's own video (no placeholder) opens the content, ahead
    // of every placeholder.
    if (m.len != 0) {
      if (m.at < end) __builtin_trap();
      end = m.at + m.len;
    }
    if (m.id.empty()) __builtin_trap();
    if (!m.url.empty() && !is_web(m.url)) __builtin_trap();
    local[k] = {"media/0123456789abcdef0123456789abcdef.mp4", ""};
  }
  const std::string out = Repoint_media(page, media, local);
  std::size_t placed = 0;
  for (auto at = out.find("media/0123"); at != std::string::npos; at = out.find("media/0123", at + 1)) ++placed;
  if (placed < media.size()) __builtin_trap();
  return 0;
}
