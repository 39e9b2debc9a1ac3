#include "page/comment_html.hpp"

#include <gtest/gtest.h>

namespace {

// The block's fixed pieces, written out independently of the renderer.
const std::string kHead =
    "<div class=\"discuss_container\" id=\"js_cmt_main\" style=\"display: block;\">"
    "<div class=\"mod_title_context\"><strong class=\"mod_title\">精选留言</strong></div>"
    "<div class=\"discuss_list_wrp\"><ul class=\"discuss_list\" id=\"js_cmt_list\">";
const std::string kTail = "</ul></div></div>";

std::string comment_open(const std::string& logo, const std::string& nick, const std::string& content) {
  return "<li class=\"js_comment_item discuss_item\"><div class=\"discuss_item_hd\"><div "
         "class=\"user_info\"><div class=\"nickname_wrp\"><img class=\"avatar\" src=\"" +
         logo + "\"><strong class=\"nickname\">" + nick +
         "</strong></div></div></div><div class=\"discuss_message\"><span "
         "class=\"discuss_status\"></span><div class=\"discuss_message_content js_comment_content\">" +
         content + "</div></div>";
}

std::string reply(const std::string& nick, const std::string& content) {
  return "<div class=\"reply_result js_reply_item \"><div class=\"discuss_item_hd\"><div "
         "class=\"user_info author_info\"><div class=\"nickname_wrp\"><div class=\"nickname\">" +
         nick +
         "</div></div></div></div><div class=\"discuss_message\"><div class=\"discuss_message_content "
         "js_reply_content\">" +
         content + "</div></div></div>";
}

TEST(CommentHtml, EmptyBlockIs245Bytes) {
  EXPECT_EQ(Comment_html("{}").size(), 245u);
  for (const char* body : {"{}", "[]", "null", "{\"elected_comment\":null}",
                           "{\"elected_comment\":{}}", "{\"elected_comment\":[]}", "", "<html>500</html>",
                           "{\"elected_comment\":[{\"nick_name\":\"cut", "   ", "\"text\""}) {
    EXPECT_EQ(Comment_html(body), kHead + kTail) << body;
  }
}

TEST(CommentHtml, CommentsAndRepliesInArrayOrder) {
  const struct {
    const char* name;
    std::string body;
    std::string want_items;
  } cases[] = {
      {"empty reply list",
       R"({"elected_comment":[{"logo_url":"L","nick_name":"N","content":"C","reply_new":{"reply_list":[]}}]})",
       comment_open("L", "N", "C") + "</li>"},
      {"reply names: empty becomes author, blank kept; comment name stays empty",
       R"({"elected_comment":[{"logo_url":"L","nick_name":"","content":"C","reply_new":{"reply_list":[{"nick_name":"","content":"r1"},{"nick_name":" ","content":"r2"}]}}]})",
       comment_open("L", "", "C") + reply("作者", "r1") + reply(" ", "r2") + "</li>"},
      {"text copied unchanged, escapes decoded",
       R"({"elected_comment":[{"logo_url":"http://x/a?b=1&amp;c","nick_name":"<b>n</b>","content":"a & \"q\" \u0026 \u003ci\u003e","reply_new":{"reply_list":[]}}]})",
       comment_open("http://x/a?b=1&amp;c", "<b>n</b>", "a & \"q\" & <i>") + "</li>"},
      {"two comments with two replies each",
       R"({"elected_comment":[
            {"logo_url":"L1","nick_name":"N1","content":"C1","reply_new":{"reply_list":[{"nick_name":"a","content":"1a"},{"nick_name":"b","content":"1b"}]}},
            {"logo_url":"L2","nick_name":"N2","content":"C2","reply_new":{"reply_list":[{"nick_name":"c","content":"2a"},{"nick_name":"d","content":"2b"}]}}]})",
       comment_open("L1", "N1", "C1") + reply("a", "1a") + reply("b", "1b") + "</li>" +
           comment_open("L2", "N2", "C2") + reply("c", "2a") + reply("d", "2b") + "</li>"},
      {"an object followed by other text",
       R"({"elected_comment":[{"logo_url":"L","nick_name":"N","content":"C","reply_new":{"reply_list":[]}}]} trailing {"elected_comment":[]} <html>)",
       comment_open("L", "N", "C") + "</li>"},
      {"wrong shapes: non-objects skipped, non-text fields empty, unusable replies absent",
       R"({"elected_comment":[5,"x",null,
            {"logo_url":7,"content":["C"],"reply_new":{"reply_list":[3,{"content":9},{"nick_name":"z","content":"ok"}]}},
            {"nick_name":"A","content":"B","reply_new":[]},
            {"nick_name":"D","content":"E","reply_new":{"reply_list":{}}}]})",
       comment_open("", "", "") + reply("作者", "") + reply("z", "ok") + "</li>" +
           comment_open("", "A", "B") + "</li>" + comment_open("", "D", "E") + "</li>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Comment_html(c.body), kHead + c.want_items + kTail) << c.name;
}

}  // namespace

TEST(CommentBody, SaysNoSessionOnlyByItsErrorCode) {
  struct Case {
    const char* body;
    bool no_session;
  };
  for (const Case& c : {Case{R"({"base_resp":{"ret":-3,"errmsg":"no session"}})", true},
                        Case{R"(  {"base_resp":{"ret":-3}} trailing)", true},
                        Case{R"({"base_resp":{"ret":0},"elected_comment":[]})", false},
                        Case{R"({"base_resp":{"ret":-1,"errmsg":"system error"}})", false},
                        Case{R"({"base_resp":{"ret":"-3"}})", false},
                        Case{R"({"ret":-3})", false},
                        Case{"<html>no session</html>", false}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Comment_body_says_no_session(c.body), c.no_session);
  }
}
