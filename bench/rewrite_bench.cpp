// The page rewrites on a 2 MB page shaped like a real article, against a
// plain copy of the same bytes as the reference. The rewrite works in place
// on a page it owns, so its run includes the same copy.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "page/page_rewrite.hpp"
#include "base/settings.hpp"

namespace {

std::string realistic_page(std::size_t size) {
  std::string head =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta property=\"twitter:site\" content=\"微信公众平台\" />"
      "<style>.rich_media_content{-webkit-user-select:none;user-select:none}</style></head><body>"
      "<div class=\"pay__gift\"></div><a href=\"javascript:void(0);\" id=\"js_name\">账号</a>";
  const std::string block =
      "<p style=\"text-align:center\"><img class=\"rich_pages\" data-src=\"http://mmbiz.qpic.cn/mmbiz_jpg/"
      "abcdef/640?wx_fmt=jpeg&amp;tp=webp&amp;wxfrom=5\" data-ratio=\"0.75\" data-w=\"1080\"></p>"
      "<p>这是一段正文，内容包含一些中文字符和 &amp; 符号，用于模拟真实文章的排版与长度。</p>"
      "<section style=\"user-select:text\">第二段正文：公众号文章通常包含大量的内联样式。</section>\n";
  std::string tail =
      "<script>var f=new Date(1e3*e);var comment_id = \"1234567\" || \"0\" * 1;</script>"
      "<div id=\"js_like_toast\" style=\"display: none;\"></div></body></html>";
  std::string page = head;
  while (page.size() + tail.size() < size) page += block;
  page += tail;
  return page;
}

const std::string& page() {
  static const std::string p = realistic_page(2 << 20);
  return p;
}

void BM_Rewrite(benchmark::State& state) {
  const std::string& p = page();
  for (auto _ : state) {
    std::string copy(p.size(), '\0');
    std::memcpy(copy.data(), p.data(), p.size());
    std::string out = Rewrite_page(std::move(copy), "https://mp.weixin.qq.com/s?__biz=X&mid=1&idx=1&sn=abc",
                                   Stylesheet_address());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.size()));
}

void BM_MemcpyReference(benchmark::State& state) {
  const std::string& p = page();
  for (auto _ : state) {
    std::string out(p.size(), '\0');
    std::memcpy(out.data(), p.data(), p.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.size()));
}

BENCHMARK(BM_MemcpyReference);
BENCHMARK(BM_Rewrite);

}  // namespace

BENCHMARK_MAIN();
