// Image references of any page: every one lies inside the page, in order,
// without overlap, an http(s) address without surrounding blanks; and
// re-pointing every one puts the local address in each place and notes the
// originals.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "page/page_images.hpp"
#include "base/text.hpp"

namespace {

bool is_web(std::string_view u) { return Starts_with_nocase(u, "http://") || Starts_with_nocase(u, "https://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  const auto refs = Find_image_refs(page);
  std::size_t end = 0;
  std::map<std::string, std::string> local;
  for (const ImageRef& r : refs) {
    if (r.at < end || r.at + r.len > page.size() || r.tag_at > r.at) __builtin_trap();
    if (!is_web(r.url)) __builtin_trap();
    const char last = r.url.back();
    if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == '\f') __builtin_trap();
    end = r.at + r.len;
    local[r.url] = "images/0123456789abcdef0123456789abcdef.png";
  }
  const std::string out = Repoint_images(page, refs, local);
  std::size_t placed = 0;
  for (auto at = out.find("images/0123"); at != std::string::npos; at = out.find("images/0123", at + 1)) ++placed;
  if (placed < refs.size()) __builtin_trap();
  if (!refs.empty() && out.find("data-original-") == std::string::npos) __builtin_trap();
  return 0;
}
