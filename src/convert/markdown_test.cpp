#include "convert/markdown.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include "page/comment_html.hpp"

namespace {

// A page shaped like a saved article: head with script and style, the title
// outside the article, the article in js_content, then the comment block.
std::string saved_page(std::string_view content, std::string_view comment_block = {}) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>页面标题</title>"
      "<style>.rich_media_content{{color:#333}}</style><script>var msg_title = '<p>脚本</p>';</script>"
      "</head><body id=\"activity-detail\"><div id=\"img-content\"><h1 class=\"rich_media_title\" "
      "id=\"activity-name\">页面标题</h1><div class=\"rich_media_content\" id=\"js_content\" "
      "style=\"visibility: hidden;\">{}</div></div>{}<div id=\"js_like_toast\" style=\"display: none;\">"
      "<p class=\"weui-toast__content\">已在看</p></div></body></html>",
      content, comment_block);
}

const std::string kComments = Comment_html(
    R"({"elected_comment":[
      {"nick_name":"读者*甲","logo_url":"https://wx.qlogo.cn/a/0","content":"写得好 [赞]",
       "reply_new":{"reply_list":[{"nick_name":"","content":"谢谢"}]}},
      {"nick_name":"乙","logo_url":"","content":"1. 第一"}]})");

struct Case {
  const char* name;
  std::string page;
  std::string markdown;  // the whole output for a page without front matter or title
};

// Each case is a page holding one construct, and what it becomes.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"paragraphs collapse whitespace as HTML does",
       saved_page("<section><p><span>这是  第一段</span>\n<span>的内容</span></p></section><p>第二段</p>"),
       "这是 第一段 的内容\n\n第二段\n"},
      {"emphasis that flanks is written with asterisks",
       saved_page("<p>这是<strong>重点</strong>内容，<em>斜体</em>和<b><i>两者</i></b></p>"),
       "这是**重点**内容，*斜体*和<strong>*两者*</strong>\n"},
      {"emphasis next to Chinese punctuation is written as tags",
       saved_page("<p>请<strong>注意：</strong>这里和<strong>“引号”</strong>里</p>"),
       "请<strong>注意：</strong>这里和<strong>“引号”</strong>里\n"},
      {"spaces move out of emphasis, empty emphasis vanishes, adjacent emphasis joins",
       saved_page("<p>a<b> b </b>c<i> </i>d<strong></strong> <b>e</b><b>f</b></p>"),
       "a **b** c d **ef**\n"},
      {"characters CommonMark would read as markup are escaped",
       saved_page("<p>5*3 = 15_x [x] `t` &lt;tag&gt; &amp;amp; a|b ~s~ back\\slash &amp; x!</p>"),
       "5\\*3 = 15\\_x \\[x\\] \\`t\\` \\<tag> \\&amp; a\\|b \\~s\\~ back\\\\slash & x!\n"},
      {"line starts that would open a block are escaped",
       saved_page("<p># 标题<br>1. 第一<br>- 否<br>&gt; 否<br>+ 否<br>===<br>#话题#</p>"),
       "\\# 标题\\\n1\\. 第一\\\n\\- 否\\\n\\> 否\\\n\\+ 否\\\n\\===\\\n#话题#\n"},
      {"line breaks at a paragraph's ends vanish, inner ones stay",
       saved_page("<p><br>a<br><br>b<br></p><p><br></p><p>c</p>"), "a\\\n\\\nb\n\nc\n"},
      {"links; script links keep their text; images inside links",
       saved_page("<p><a href=\"https://e.com/a(b)?x=1&amp;y=2\">链接</a> <a href=\"javascript:void(0);\">文字</a> "
                  "<a href=\"https://x.y/\"><img src=\"https://i/x.png\"></a> 看!<a href=\"https://z/\">z</a></p>"),
       "[链接](https://e.com/a\\(b\\)?x=1&y=2) 文字 [![](https://i/x.png)](https://x.y/) 看\\![z](https://z/)\n"},
      {"images keep the page's address: local under -img, remote otherwise",
       saved_page("<p><img src=\"images/0a1b2c.jpg\" data-original-src=\"https://mmbiz.qpic.cn/a.jpg\" alt=\"图 1\">"
                  "</p><p><img class=\"rich_pages\" src=\"https://mmbiz.qpic.cn/b/640?wx_fmt=png&amp;tp=webp\"></p>"),
       "![图 1](images/0a1b2c.jpg)\n\n![](https://mmbiz.qpic.cn/b/640?wx_fmt=png&tp=webp)\n"},
      {"nested lists and an ordered list's start",
       saved_page("<ul><li>一</li><li>二<ul><li>二.1</li></ul></li></ul>"
                  "<ol start=\"3\"><li>三</li><li><p>四</p><p>四续</p></li></ol>"),
       "- 一\n- 二\n  - 二.1\n\n3. 三\n4. 四\n\n   四续\n"},
      {"a list right after a list stays a list of its own",
       saved_page("<ul><li>a</li></ul><ul><li>b</li></ul>"), "- a\n\n* b\n"},
      {"block quotes", saved_page("<blockquote><p>引 1</p><p>引 2</p><ul><li>项</li></ul></blockquote>"),
       "> 引 1\n>\n> 引 2\n>\n> - 项\n"},
      {"code blocks: the fence is longer than any backtick run inside",
       saved_page("<pre data-lang=\"cpp\"><code>int x = 1;\n\n  // ``` \n</code></pre>"),
       "````cpp\nint x = 1;\n\n  // ```\n````\n"},
      {"the platform's code snippets: one <code> per line",
       saved_page("<section class=\"code-snippet__fix\"><ul class=\"code-snippet__line-index\"><li></li><li></li>"
                  "</ul><pre class=\"code-snippet__js\" data-lang=\"javascript\"><code><span>a = 1;</span></code>"
                  "<code><span>  b = *a;</span></code></pre></section>"),
       "```javascript\na = 1;\n  b = *a;\n```\n"},
      {"inline code", saved_page("<p>用 <code>a `b`</code> 和<code> x|y </code>。</p>"),
       "用 `` a `b` `` 和 `x|y` 。\n"},
      {"tables: the first row heads every column, | and <br> inside cells",
       saved_page("<table><tbody><tr><th>名称</th><th>值|管道</th></tr><tr><td><p>a</p><p>b</p></td>"
                  "<td><img src=\"images/c.png\"></td><td>多</td></tr><tr><td><code>x|y</code></td></tr>"
                  "</tbody></table>"),
       "| 名称 | 值\\|管道 |  |\n| --- | --- | --- |\n| a<br>b | ![](images/c.png) | 多 |\n| `x\\|y` |\n"},
      {"headings; a trailing # stays text; empty ones vanish",
       saved_page("<h2>小节 <em>一</em> #</h2><h3> </h3><h4>A<br>B</h4>"), "## 小节 *一* \\#\n\n#### A B\n"},
      {"scripts, styles and empty elements leave nothing",
       saved_page("<script>var a = 1;</script><style>p{}</style><p></p><section><span> </span></section>"
                  "<p>只有这句</p>"),
       "只有这句\n"},
      {"a thematic break", saved_page("<p>a</p><hr><ul><li><hr>b</li></ul>"), "a\n\n___\n\n- ___\n\n  b\n"},
      {"the article's element, not its mention in a script or comment",
       "<html><head><script>var t = '<div id=\"js_content\">脚本里</div>';</script></head><body>"
       "<!-- <div id=\"js_content\">注释里</div> --><div id=\"js_content\"><p>正文</p></div>"
       "<div id=\"js_like_toast\" style=\"display: none;\">已在看</div></body></html>",
       "正文\n"},
      {"a page without js_content: its body",
       "<html><head><title>t</title></head><body><p>正文</p><script>var x;</script></body></html>", "正文\n"},
      {"the comment block: names in bold, replies nested, an empty name shown as the author",
       saved_page("<p>正文</p>", kComments),
       "正文\n\n## 精选留言\n\n- **读者\\*甲**\\\n  写得好 \\[赞\\]\n  - **作者**\\\n    谢谢\n"
       "- **乙**\\\n  1\\. 第一\n"},
      {"a comment block without comments", saved_page("<p>正文</p>", Comment_html("")), "正文\n\n## 精选留言\n"},
  };
  return all;
}

TEST(MarkdownShape, EachConstruct) {
  for (const Case& c : cases()) EXPECT_EQ(Page_markdown(c.page, {}), c.markdown) << c.name;
}

TEST(MarkdownShape, FrontMatterQuotesAndLeavesOutWhatIsUnknown) {
  Markdown_meta m;
  m.title = "他说\"好\" \\ 与\n换行";
  m.account = "账号";
  m.author = "作者";
  m.date_ms = 1714492800000;  // 2024-04-30 16:00 UTC
  m.url = "https://mp.weixin.qq.com/s?__biz=X&mid=1#x";
  EXPECT_EQ(Page_markdown(saved_page("<p>正文</p>"), m),
            "---\n"
            "title: \"他说\\\"好\\\" \\\\ 与\\n换行\"\n"
            "account: \"账号\"\n"
            "author: \"作者\"\n"
            "published: 2024-05-01T00:00:00+08:00\n"
            "url: \"https://mp.weixin.qq.com/s?__biz=X&mid=1#x\"\n"
            "---\n\n"
            "# 他说\"好\" \\\\ 与 换行\n\n"
            "正文\n");

  Markdown_meta only_url;
  only_url.url = "https://h/s?a=1";
  EXPECT_EQ(Page_markdown(saved_page("<p>正文</p>"), only_url), "---\nurl: \"https://h/s?a=1\"\n---\n\n正文\n");

  Markdown_meta odd;
  odd.title = std::string("a\x01\xff", 3);  // a control character and a byte that is not UTF-8
  EXPECT_EQ(Page_markdown("", odd), "---\ntitle: \"a\\x01\xEF\xBF\xBD\"\n---\n\n# a\x01\xEF\xBF\xBD\n");
}

// Nesting deeper than any article neither exhausts the stack nor repeats a
// prefix per level on every line.
TEST(MarkdownShape, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<blockquote><ul><li><b><a href=\"u\">";
  deep += "深";
  const std::string md = Page_markdown(saved_page(deep), {});
  EXPECT_NE(md.find("深"), std::string::npos);
  EXPECT_LT(md.size(), 200u);
}

// ---- visible text: the rendered Markdown shows every piece of the page's text

bool block_level(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_LI: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_BR: case GUMBO_TAG_HR:
    case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

// A <code> line of the platform's code snippets starts a new line.
bool code_line(const GumboNode* n) {
  const GumboNode* p = n->parent;
  if (n->v.element.tag != GUMBO_TAG_CODE || p->type != GUMBO_NODE_ELEMENT || p->v.element.tag != GUMBO_TAG_PRE) {
    return false;
  }
  for (std::size_t i = n->index_within_parent; i-- > 0;) {
    const auto* k = static_cast<const GumboNode*>(p->v.element.children.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT) return k->v.element.tag == GUMBO_TAG_CODE;
    if (k->type == GUMBO_NODE_TEXT) return false;
  }
  return false;
}

void visible(const GumboNode* n, std::string& out) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    out += n->v.text.text;
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = n->v.element;
  if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE || e.tag == GUMBO_TAG_HEAD) return;
  const bool edge = block_level(e.tag) || code_line(n);
  if (edge) out += ' ';
  for (unsigned i = 0; i < e.children.length; ++i) visible(static_cast<const GumboNode*>(e.children.data[i]), out);
  if (block_level(e.tag)) out += ' ';
}

const GumboNode* by_id(const GumboNode* n, const char* id) {
  if (n->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "id");
  if (a && std::strcmp(a->value, id) == 0) return n;
  for (unsigned i = 0; i < n->v.element.children.length; ++i) {
    if (const GumboNode* r = by_id(static_cast<const GumboNode*>(n->v.element.children.data[i]), id)) return r;
  }
  return nullptr;
}

// Whitespace runs (no-break spaces included) as one space.
std::string normalised(std::string_view s) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool ws = s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f';
    if (s.compare(i, 2, "\xC2\xA0") == 0) {
      ws = true;
      ++i;
    }
    if (ws) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += s[i];
    }
  }
  return out;
}

// The page's text as a reader sees it: the title, the article (the body when
// there is no js_content) and the comment block.
std::string page_text(const std::string& page, std::string_view title) {
  GumboOutput* doc = gumbo_parse(page.c_str());
  std::string out(title);
  const GumboNode* content = by_id(doc->root, "js_content");
  visible(content ? content : doc->root, out);
  if (const GumboNode* cmt = by_id(doc->root, "js_cmt_main")) visible(cmt, out);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return normalised(out);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Renders the Markdown (after its front matter) with cmark-gfm, as a notes
// application would: raw HTML kept, GFM tables and strikethrough on.
std::string rendered_text(const std::string& md) {
  std::string_view body = md;
  if (body.substr(0, 4) == "---\n") body.remove_prefix(body.find("\n---\n", 3) + 5);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(std::random_device{}());
  const auto in = dir / ("brenvale-md-" + tag + ".md");
  const auto out = dir / ("brenvale-md-" + tag + ".html");
  std::ofstream(in, std::ios::binary) << body;
  const std::string cmd = "cmark-gfm --unsafe -e table -e strikethrough -t html '" + in.string() + "' > '" +
                          out.string() + "'";
  const int status = std::system(cmd.c_str());
  std::string html = read_file(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  EXPECT_EQ(status, 0) << cmd;
  return page_text("<html><body>" + html + "</body></html>", "");
}

class MarkdownText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BRENVALE_HOST_PROGRAMS) {
      GTEST_SKIP() << "cmark-gfm is a Debian program: the rendered text is checked by the Linux build";
    }
    ASSERT_EQ(std::system("cmark-gfm --version > /dev/null 2>&1"), 0)
        << "cmark-gfm is missing: run scripts/install-deps.sh";
  }
};

TEST_F(MarkdownText, NothingOfEachConstructIsLost) {
  for (const Case& c : cases()) {
    EXPECT_EQ(rendered_text(Page_markdown(c.page, {})), page_text(c.page, "")) << c.name;
  }
}

// A page like the platform's, every construct together, with front matter.
TEST_F(MarkdownText, NothingOfAWholeArticleIsLost) {
  std::string content =
      "<section style=\"margin-bottom: 24px;\"><p style=\"text-align:center\"><span style=\"font-size: 15px;\">"
      "<strong>导读：</strong>本文介绍 *星号*、_下划线_、`反引号`、[方括号] 与 &lt;尖括号&gt;。</span></p></section>"
      "<h2><span>一、<em>背景</em></span></h2>"
      "<p><span>第一段，含&nbsp;不换行空格与 <a href=\"https://mp.weixin.qq.com/s?__biz=A&amp;mid=2\">另一篇"
      "<b>文章</b></a>，以及<em>“强调”</em>。</span><br><span>1. 换行后的编号</span></p>"
      "<p style=\"text-align:center\"><img class=\"rich_pages wxw-img\" src=\"images/8f14e45fceea167a.jpg\" "
      "data-original-src=\"https://mmbiz.qpic.cn/mmbiz_jpg/x/640?wx_fmt=jpeg\"></p>"
      "<ol class=\"list-paddingleft-1\"><li><section><span>步骤 A</span></section></li><li><p>步骤 B</p>"
      "<ul><li>细节 # 1</li><li>细节 | 2</li></ul></li></ol>"
      "<blockquote><p>引用一句：&gt; 不是引用</p></blockquote>"
      "<pre><code>for (int i = 0; i &lt; n; ++i) {\n  sum += a[i] * 2;  // ```\n}</code></pre>"
      "<table><tr><td>项</td><td>说明</td></tr><tr><td>a|b</td><td><p>第一行</p><p>第二行</p></td></tr></table>"
      "<p><a href=\"javascript:void(0);\">阅读原文</a></p><hr><p>— 完 —</p>";
  const std::string page = saved_page(content, kComments);
  Markdown_meta m;
  m.title = "一篇 *文章* 的标题";
  m.account = "账号";
  m.date_ms = 1714492800000;
  m.url = "https://mp.weixin.qq.com/s?__biz=A&mid=1";
  const std::string md = Page_markdown(page, m);
  EXPECT_EQ(rendered_text(md), page_text(page, m.title + " ")) << md;
}

}  // namespace
