// The page rewrites against a plain reference: the eight rewrites applied
// one after another, exactly as listed, each a fresh left-to-right pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "page/page_rewrite.hpp"

namespace {

std::string reference_replace(const std::string& s, std::string_view from, std::string_view to, bool all) {
  std::string out;
  std::size_t pos = 0, hit;
  while ((hit = s.find(from, pos)) != std::string::npos) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    if (!all) break;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string reference(std::string p, std::string_view url, std::string_view css) {
  p = reference_replace(p, "user-select", "usr-select", true);
  p = reference_replace(p, "class=\"pay__gift\"", "class=\"pay__gift\" style=\"display:none;\"", false);
  p = reference_replace(p, "<meta property=\"twitter:site\" content=\"微信公众平台\" />",
                        "<meta name=\"referrer\" content=\"never\"><link rel=\"stylesheet\" href=\"" +
                            std::string(css) + "\">",
                        false);
  p = reference_replace(p, "data-src=\"http://", "data-src=\"https://", true);
  p = reference_replace(p, "data-src", "src", true);
  p = reference_replace(p, "&amp;", "&", true);
  p = reference_replace(p, "f=new Date(1e3*e)", "f=new Date()", false);
  p = reference_replace(p, "href=\"javascript:void(0);\" id=\"js_name\"",
                        "href=\"" + std::string(url) + "\" id=\"js_name\"", false);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two lines are the article address and the stylesheet address.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take_line = [&] {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return std::string(line);
  };
  const std::string url = take_line();
  const std::string css = take_line();
  const std::string page(in);
  if (Rewrite_page(page, url, css) != reference(page, url, css)) __builtin_trap();
  return 0;
}
