#include "convert/epub_xhtml.hpp"

#include <gtest/gtest.h>

namespace {

std::string page_of(const std::string& content, const std::string& after = "") {
  return "<html><head><title>t</title><script>var x = \"<p>\";</script></head><body>"
         "<div class=\"rich_media_content\" id=\"js_content\" style=\"visibility: hidden;\">" +
         content + "</div>" + after + "</body></html>";
}

// The content element's XHTML of the page, pictures under images/ held
// except images/missing.jpg.
std::string content_of(const std::string& content) {
  const std::string body = Chapter_body(page_of(content), "https://mp.weixin.qq.com/s/abc", [](std::string_view src) {
    if (src.rfind("images/", 0) != 0 || src == "images/missing.jpg") return std::string();
    return "../" + std::string(src);
  });
  const std::string open = "<div class=\"content\" id=\"js_content\">";
  EXPECT_EQ(body.rfind(open, 0), 0u) << body;
  return body.substr(open.size(), body.rfind("</div>") - open.size());
}

TEST(ChapterBody, WritesEachConstructWhereXhtmlAllowsIt) {
  const struct {
    const char* what;
    std::string page, xhtml;
  } cases[] = {
      {"paragraphs and emphasis keep their elements, not their attributes",
       "<p style=\"color:red\" class=\"x\" id=\"a\">一<strong>二</strong><b>三</b><em>四</em><i>五</i></p>",
       "<p>一<strong>二</strong><b>三</b><em>四</em><i>五</i></p>"},
      {"sections are blocks", "<section><section><p>文</p></section></section>",
       "<div><div><p>文</p></div></div>"},
      {"a block inside inline content gives its content and a line break",
       "<span>前<section>块</section>后</span>", "<span>前块<br/>后</span>"},
      {"nested lists, the list's start kept when it is a number",
       "<ul><li>一<ol start=\"3\"><li>甲</li></ol></li></ul><ol start=\"-2\"><li>x</li></ol>",
       "<ul><li>一<ol start=\"3\"><li>甲</li></ol></li></ul><ol><li>x</li></ol>"},
      {"what a list holds besides items becomes an item", "<ul> <p>段</p>字<li>项</li></ul>",
       "<ul><li><p>段</p></li><li>字</li><li>项</li></ul>"},
      {"an item outside a list is a block", "<li>孤项</li>", "<div>孤项</div>"},
      {"a table's caption comes first", "<table><tr><td>a</td></tr><caption>说明</caption><caption>二</caption></table>",
       "<table><caption>说明</caption><tbody><tr><td>a</td></tr></tbody></table>"},
      {"tables keep rows and cells, valid spans only",
       "<table><tr><td colspan=\"2\" rowspan=\"x\" width=\"9\">a</td></tr><colgroup></colgroup></table>",
       "<table><tbody><tr><td colspan=\"2\">a</td></tr></tbody></table>"},
      {"code lines of the platform's snippets are lines",
       "<pre><code>a &lt; b</code><code>  c</code></pre>", "<pre><code>a &lt; b</code>\n<code>  c</code></pre>"},
      {"entities; control characters the parser replaces",
       "<p>&amp;&quot;&nbsp;&#x4E2D;\x01</p>", "<p>&amp;&quot;\xC2\xA0中\xEF\xBF\xBD</p>"},
      {"invalid UTF-8 becomes U+FFFD", "<p>a\xFF" "b</p>", "<p>a\xEF\xBF\xBD" "b</p>"},
      {"web links kept, others give their text", "<a href=\" https://h/p?a=1&amp;b=2 c\">x</a><a href=\"javascript:;\">y</a><a href=\"#top\">z</a>",
       "<a href=\"https://h/p?a=1&amp;b=2%20c\">x</a>yz"},
      {"no link inside a link", "<a href=\"https://a/\">一<a href=\"https://b/\">二</a></a>",
       "<a href=\"https://a/\">一</a><a href=\"https://b/\">二</a>"},
      {"a stored picture is shown", "<img src=\"images/ab.jpg\" data-original-src=\"https://i/ab\" style=\"width:9px\">",
       "<img src=\"../images/ab.jpg\" alt=\"\"/>"},
      {"a picture not stored links to its address with its alt text",
       "<img src=\"images/missing.jpg\" data-original-src=\"https://i/m.jpg\" alt=\"图一\">",
       "<a class=\"picture\" href=\"https://i/m.jpg\">[图一]</a>"},
      {"a lazy picture's address is its data-src", "<img src=\"data:image/gif;base64,R0\" data-src=\"https://i/l.jpg\">",
       "<a class=\"picture\" href=\"https://i/l.jpg\">[图片]</a>"},
      {"a picture with no address is its alt text, or nothing", "<img alt=\"说明\"><img>",
       "<span class=\"picture\">[说明]</span>"},
      {"videos and voice are a line with a link to the article",
       "<mpvoice name=\"声\"></mpvoice><p><video src=\"media/v.mp4\"></video></p>",
       "<p class=\"medium\"><a href=\"https://mp.weixin.qq.com/s/abc\">语音：声（书中不含，请在原文中收听）</a></p>"
       "<p><span class=\"medium\"><a href=\"https://mp.weixin.qq.com/s/abc\">视频（书中不含，请在原文中观看）</a></span></p>"},
      {"scripts, styles, forms and frames show nothing",
       "<script>x()</script><style>p{}</style><iframe src=\"https://a/\"></iframe><input value=\"v\">文",
       "文"},
      {"svg gives its text", "<svg><text>矢</text></svg>", "矢"},
      {"rules and breaks", "<hr><p>a<br>b</p>", "<hr/><p>a<br/>b</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_of(c.page), c.xhtml) << c.what;
}

TEST(XmlEscape, LeavesOutWhatXmlDoesNotAllow) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
      {"\t\n\r\x01\x08\x0B\x1F", "\t\n\r"},
      {"中\xC2\x85\xEF\xBF\xBE\xEF\xBF\xBF文", "中文"},  // C1 controls, U+FFFE, U+FFFF
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // a cut character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate's encoding
  };
  for (const auto& c : cases) EXPECT_EQ(Xml_escape(c.in), c.out) << c.in;
}

TEST(ChapterBody, NestingDeeperThanAnyStackWouldTakeIsWritten) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += "底";
  const std::string x = content_of(deep);
  EXPECT_NE(x.find("底"), std::string::npos);
}

TEST(ChapterBody, ElectedCommentsWithRepliesFollowTheContent) {
  // The block's shape as the comment step writes it (Comment_html).
  const std::string block =
      "<div class=\"discuss_container\" id=\"js_cmt_main\"><div class=\"mod_title_context\"><strong class=\"mod_title\">精选留言</strong></div>"
      "<ul class=\"discuss_list\"><li class=\"js_comment_item discuss_item\"><div class=\"discuss_item_hd\"><div class=\"user_info\">"
      "<div class=\"nickname_wrp\"><img class=\"avatar\" src=\"https://a/x\"><strong class=\"nickname\">读者&lt;一&gt;</strong></div></div></div>"
      "<div class=\"discuss_message\"><span class=\"discuss_status\"></span><div class=\"discuss_message_content js_comment_content\">写得好</div></div>"
      "<div class=\"reply_result js_reply_item \"><div class=\"discuss_item_hd\"><div class=\"user_info author_info\"><div class=\"nickname_wrp\">"
      "<div class=\"nickname\">作者</div></div></div></div><div class=\"discuss_message\"><div class=\"discuss_message_content js_reply_content\">谢谢</div></div></div>"
      "</li></ul></div>";
  const std::string body = Chapter_body(page_of("<p>正文</p>", block + "<div id=\"js_toast\"></div>"), "", [](std::string_view) {
    return std::string();
  });
  EXPECT_EQ(body,
            "<div class=\"content\" id=\"js_content\"><p>正文</p></div>"
            "<section class=\"comments\"><h2>精选留言</h2><ul class=\"comments\"><li><p class=\"who\">读者&lt;一&gt;</p>"
            "<div class=\"said\">写得好</div><ul class=\"replies\"><li><p class=\"who\">作者</p><div class=\"said\">谢谢</div></li></ul>"
            "</li></ul></section>");
}

}  // namespace
