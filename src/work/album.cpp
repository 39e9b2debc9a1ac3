#include "work/album.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "work/data_collector.hpp"
#include "work/url.hpp"

using json = nlohmann::json;

namespace {

// The value of a query parameter as written; a separator written "&amp;"
// counts as "&". Nothing when the address has no such parameter.
std::optional<std::string_view> query_value(std::string_view url, std::string_view name) {
  std::optional<std::string_view> found;
  Each_query_pair(url, [&](std::string_view pair) {
    while (pair.substr(0, 4) == "amp;") pair.remove_prefix(4);
    const auto eq = pair.find('=');
    if (!found && eq != std::string_view::npos && pair.substr(0, eq) == name) found = pair.substr(eq + 1);
  });
  return found;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number the platform writes either as a JSON number or as a string of
// decimal digits (with an optional minus): nothing for anything else.
std::optional<std::int64_t> integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

// An identifier the platform writes as a number or as digits; its digits,
// or empty.
std::string digits_of(const json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
  if (v.is_string() && all_digits(v.get_ref<const std::string&>())) return v.get<std::string>();
  return {};
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const json& object, const char* name) {
  const json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void take_item(const json& entry, AlbumPage& page) {
  if (!entry.is_object()) {
    page.dropped.push_back("合集的文章列表中有一项不是文章对象，已跳过");
    return;
  }
  AlbumItem item;
  item.title = text_of(entry, "title");
  const std::string url = text_of(entry, "url");
  if (url.find("http") == std::string::npos) {
    page.dropped.push_back(fmt::format("合集中的一篇文章（标题：{}）缺少地址，已跳过",
                                       item.title.empty() ? "未知" : item.title));
    return;
  }
  item.url = Normalize_address(url);
  if (const json* v = member(entry, "msgid")) item.msgid = digits_of(*v);
  if (const json* v = member(entry, "itemidx")) item.itemidx = digits_of(*v);
  if (const json* v = member(entry, "create_time"))
    if (auto t = integer_of(*v); t && *t > 0 && *t < std::int64_t(1) << 40) item.create_time = *t;
  page.items.push_back(std::move(item));
}

}  // namespace

std::optional<AlbumLink> Album_of_link(std::string_view url) {
  // The query follows the path; one inside the fragment is nobody's.
  const auto mark = url.find_first_of("?#");
  if (mark == std::string_view::npos || url[mark] != '?') return std::nullopt;
  const std::string_view path = url.substr(0, mark);
  constexpr std::string_view kPath = "/mp/appmsgalbum";
  if (path.size() < kPath.size() || path.substr(path.size() - kPath.size()) != kPath) return std::nullopt;
  const auto action = query_value(url, "action");
  const auto biz = query_value(url, "__biz");
  const auto id = query_value(url, "album_id");
  if (!action || *action != "getalbum" || !biz || biz->empty() || !id || !all_digits(*id)) return std::nullopt;
  return AlbumLink{std::string(*biz), std::string(*id)};
}

AlbumPage Decode_album_page(std::string_view body) {
  AlbumPage page;
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    page.problem = "平台的回答不是合集的文章列表（不是JSON对象）";
    return page;
  }
  const json* base = member(doc, "base_resp");
  const json* ret = base ? member(*base, "ret") : member(doc, "ret");
  if (ret) {
    const auto code = integer_of(*ret);
    if (!code || *code != 0) {
      page.ret = code.value_or(-1);
      std::string errmsg = base ? text_of(*base, "errmsg") : std::string();
      if (errmsg.empty()) errmsg = text_of(doc, "errmsg");
      page.problem = fmt::format("平台返回错误：ret={} errmsg={}", ret->dump(), errmsg.empty() ? "无" : errmsg);
      return page;
    }
  }
  const json* resp = member(doc, "getalbum_resp");
  if (!resp || !resp->is_object()) {
    page.problem = "平台的回答不是合集的文章列表（缺少getalbum_resp）";
    return page;
  }
  page.ok = true;
  if (const json* info = member(*resp, "base_info")) {
    page.title = text_of(*info, "title");
    if (const json* n = member(*info, "article_count"))
      if (auto count = integer_of(*n); count && *count >= 0) page.article_count = *count;
  }
  if (const json* flag = member(*resp, "continue_flag")) page.more = integer_of(*flag).value_or(0) == 1;
  if (const json* list = member(*resp, "article_list")) {
    if (list->is_array()) {
      for (const json& entry : *list) take_item(entry, page);
    } else if (list->is_object()) {
      take_item(*list, page);  // a page of one article
    } else {
      page.dropped.push_back("合集的文章列表（article_list）格式不对，本页文章已跳过");
    }
  }
  return page;
}

std::string Album_page_address(std::string_view link, const AlbumLink& album, int count, const AlbumItem* after) {
  std::string_view rest = link;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  std::string address = fmt::format("https://{}/mp/appmsgalbum?action=getalbum&__biz={}&album_id={}&count={}", host,
                                    album.biz, album.album_id, count);
  if (after) address += fmt::format("&begin_msgid={}&begin_itemidx={}", after->msgid, after->itemidx);
  return address + "&f=json";
}

std::string Album_refusal_advice(std::int64_t ret) {
  if (ret == -6 || ret == 200013)
    return "平台正在限制请求（请求过于频繁）：请等几个小时再运行";
  if (ret == -2)
    return "平台不认这个合集链接（合集可能已删除，或链接不完整）：请在微信中打开合集，点右上角“…”再点“复制链接”，用新链接再运行";
  return "请稍后再运行";
}
