#include "page/comment_html.hpp"

#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Lets the JSON reader stop after the first value of the body without
// copying it: whatever follows that value is never looked at.
struct ViewBuf : std::streambuf {
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

json first_value(std::string_view body) {
  ViewBuf buf(body);
  std::istream in(&buf);
  json doc;
  try {
    in >> doc;
  } catch (const json::exception&) {
    return nullptr;  // not JSON, or cut short: no comments
  }
  return doc;
}

// A member that should be text; anything else renders as empty text.
std::string_view text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const json* replies_of(const json& comment) {
  auto rn = comment.find("reply_new");
  if (rn == comment.end() || !rn->is_object()) return nullptr;
  auto rl = rn->find("reply_list");
  if (rl == rn->end() || !rl->is_array()) return nullptr;
  return &*rl;
}

}  // namespace

std::string Comment_html(std::string_view body) {
  std::string block;
  block.reserve(1024 + body.size());
  block += "<div class=\"discuss_container\" id=\"js_cmt_main\" style=\"display: block;\">";
  block += "<div class=\"mod_title_context\"><strong class=\"mod_title\">精选留言</strong></div>";
  block += "<div class=\"discuss_list_wrp\">";
  block += "<ul class=\"discuss_list\" id=\"js_cmt_list\">";

  const json doc = first_value(body);
  const json* comments = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("elected_comment");
    if (it != doc.end() && it->is_array()) comments = &*it;
  }
  if (comments) {
    for (const json& c : *comments) {
      if (!c.is_object()) continue;
      block += "<li class=\"js_comment_item discuss_item\">";
      block += "<div class=\"discuss_item_hd\"><div class=\"user_info\"><div class=\"nickname_wrp\">";
      block += "<img class=\"avatar\" src=\"";
      block += text(c, "logo_url");
      block += "\"><strong class=\"nickname\">";
      block += text(c, "nick_name");
      block += "</strong></div></div></div>";
      block +=
          "<div class=\"discuss_message\"><span class=\"discuss_status\"></span>"
          "<div class=\"discuss_message_content js_comment_content\">";
      block += text(c, "content");
      block += "</div></div>";
      if (const json* replies = replies_of(c)) {
        for (const json& r : *replies) {
          if (!r.is_object()) continue;
          block +=
              "<div class=\"reply_result js_reply_item \"><div class=\"discuss_item_hd\">"
              "<div class=\"user_info author_info\"><div class=\"nickname_wrp\"><div class=\"nickname\">";
          std::string_view name = text(r, "nick_name");
          block += name.empty() ? std::string_view("作者") : name;
          block +=
              "</div></div></div></div><div class=\"discuss_message\">"
              "<div class=\"discuss_message_content js_reply_content\">";
          block += text(r, "content");
          block += "</div></div></div>";
        }
      }
      block += "</li>";
    }
  }
  block += "</ul></div></div>";
  return block;
}

bool Comment_body_says_no_session(std::string_view body) {
  const json doc = first_value(body);
  if (!doc.is_object()) return false;
  auto base = doc.find("base_resp");
  if (base == doc.end() || !base->is_object()) return false;
  auto ret = base->find("ret");
  return ret != base->end() && ret->is_number() && ret->get<double>() == -3;
}

std::string Comment_body_problem(std::string_view body) {
  const json doc = first_value(body);
  if (!doc.is_object()) return "平台的回答不是留言数据（不是JSON对象）";
  // The platform says what went wrong in base_resp; ret 0 is success.
  auto base = doc.find("base_resp");
  if (base == doc.end() || !base->is_object()) return {};
  auto ret = base->find("ret");
  if (ret == base->end() || !ret->is_number() || ret->get<double>() == 0) return {};
  auto msg = base->find("errmsg");
  return "平台返回错误：ret=" + ret->dump() + " errmsg=" +
         (msg != base->end() && msg->is_string() ? msg->get<std::string>() : std::string("无"));
}
