// -md's cost per article: a saved page of about 100 KB (head with style and
// script, an article of sections, paragraphs, emphasis, images, lists, a
// table and a code snippet, then a comment block) converted to Markdown.
// Beside it, on the same page: gumbo's parse alone (the part of the
// conversion that is the parser's) and the page rewrites every saved page
// already goes through. The same article inside 1 MB of scripts, as the
// platform's real pages carry, shows that only the article is parsed.
// The conversions count the content they convert (the article region,
// Markdown_region_size) as their bytes, and say the page's and the
// content's size as counters; bench/markdown.sh reads them.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gumbo.h>

#include "page/comment_html.hpp"
#include "convert/markdown.hpp"
#include "page/page_rewrite.hpp"
#include "base/settings.hpp"

namespace {

std::string article_page(std::size_t size, std::size_t script_bytes = 0) {
  std::string script = "<script type=\"text/javascript\">";
  while (script.size() < script_bytes / 2) {
    script += "var a = b.c(d, \"e\") + f[1] * 2; if (x < y && z > w) { g('<div class=\"x\">'); }\n";
  }
  script += "</script>";
  std::string head =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta property=\"og:title\" content=\"标题\" /><meta property=\"twitter:site\" content=\"微信公众平台\" />"
      "<title>标题</title><style>.rich_media_content{overflow:hidden;color:#333;font-size:17px;"
      "-webkit-user-select:none;user-select:none}</style>"
      "<script type=\"text/javascript\">var ct = \"1714492800\"; var msg_title = '标题'.html(false);"
      "var comment_id = \"1700000007\" || \"0\" * 1;</script>" + script + "</head>"
      "<body id=\"activity-detail\"><div id=\"js_article\" class=\"rich_media\"><div id=\"img-content\">"
      "<h1 class=\"rich_media_title\" id=\"activity-name\">标题</h1>"
      "<div class=\"rich_media_content\" id=\"js_content\" style=\"visibility: hidden;\">";
  const std::string blocks[] = {
      "<section style=\"margin-bottom: 24px;\"><p style=\"text-align: justify;\"><span style=\"font-size: 15px;"
      "letter-spacing: 1px;\">这是一段正文，内容包含一些中文字符和 &amp; 符号，用于模拟<strong>真实文章</strong>"
      "的排版与长度，其中还有<em>“强调”</em>与 <a href=\"https://mp.weixin.qq.com/s?__biz=A&amp;mid=2\">链接</a>。"
      "</span></p></section>\n",
      "<p style=\"text-align:center\"><img class=\"rich_pages wxw-img\" src=\"images/8f14e45fceea167a5a36dedd4bea2543.jpg\""
      " data-original-src=\"https://mmbiz.qpic.cn/mmbiz_jpg/abcdef/640?wx_fmt=jpeg&amp;tp=webp&amp;wxfrom=5\" "
      "data-ratio=\"0.75\" data-w=\"1080\" style=\"width: 100%;\"></p>\n",
      "<section><span style=\"color: rgb(62, 62, 62);\"><strong>小结：</strong></span><br><span>第二段正文，"
      "公众号文章通常包含大量的内联样式，以及 5*3、a_b、[注] 这样的字符。</span></section>\n",
      "<ul class=\"list-paddingleft-1\"><li><section><span>第一项</span></section></li><li><section><span>第二项"
      "</span></section></li></ul>\n",
      "<table><tbody><tr><td>名称</td><td>说明</td></tr><tr><td>甲</td><td><p>第一行</p><p>第二行</p></td></tr>"
      "</tbody></table>\n",
      "<section class=\"code-snippet__fix\"><pre class=\"code-snippet__js\" data-lang=\"cpp\"><code><span>"
      "int main() {</span></code><code><span>  return 0;</span></code><code><span>}</span></code></pre></section>\n",
  };
  std::string comments = Comment_html(
      R"({"elected_comment":[{"nick_name":"读者","logo_url":"https://wx.qlogo.cn/a/0","content":"写得好",)"
      R"("reply_new":{"reply_list":[{"nick_name":"","content":"谢谢"}]}},)"
      R"({"nick_name":"乙","logo_url":"https://wx.qlogo.cn/b/0","content":"学习了"}]})");
  std::string tail = "</div></div></div>" + comments +
                     "<div id=\"js_like_toast\" style=\"display: none;\"></div>"
                     "<script>document.getElementById(\"js_content\").style.visibility=\"visible\";</script>" +
                     script + "</body></html>";
  std::string page = head;
  for (std::size_t i = 0; page.size() + tail.size() < size + script_bytes; ++i) {
    page += blocks[i % std::size(blocks)];
  }
  return page + tail;
}

const std::string& page() {
  static const std::string p = article_page(100 << 10);
  return p;
}

const std::string& script_heavy_page() {
  static const std::string p = article_page(100 << 10, 1 << 20);
  return p;
}

void convert(benchmark::State& state, const std::string& page) {
  Markdown_meta meta;
  meta.title = "标题";
  meta.account = "账号";
  meta.url = "https://mp.weixin.qq.com/s?__biz=A&mid=1&idx=1&sn=abc";
  meta.date_ms = 1714492800000;
  for (auto _ : state) {
    std::string md = Page_markdown(page, meta);
    benchmark::DoNotOptimize(md.data());
  }
  const std::size_t content = Markdown_region_size(page);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(content));
  state.counters["page_bytes"] = double(page.size());
  state.counters["content_bytes"] = double(content);
}

void BM_Markdown(benchmark::State& state) { convert(state, page()); }
void BM_MarkdownScriptHeavyPage(benchmark::State& state) { convert(state, script_heavy_page()); }

void BM_GumboParseOnly(benchmark::State& state) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* doc = gumbo_parse_with_options(&options, page().data(), page().size());
    benchmark::DoNotOptimize(doc);
    gumbo_destroy_output(&options, doc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().size()));
  state.counters["page_bytes"] = double(page().size());
  state.counters["content_bytes"] = double(page().size());
}

void BM_RewriteSamePage(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = Rewrite_page(page(), "https://mp.weixin.qq.com/s?__biz=A&mid=1&idx=1&sn=abc",
                                   Stylesheet_address());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page().size()));
}

BENCHMARK(BM_Markdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownScriptHeavyPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteSamePage);

}  // namespace
