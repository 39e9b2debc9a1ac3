// The albums' routes. Each album is a list of the account's articles; a
// JSON page is a slice of it, chosen by begin_msgid/begin_itemidx and count.
#include "album.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

namespace platform {
namespace {

using ordered_json = nlohmann::ordered_json;

struct InstalledAlbum {
  AlbumOptions options;
  std::vector<AccountArticle> listed;  // in the default order of the listing
  std::unique_ptr<std::atomic<int>> json_requests = std::make_unique<std::atomic<int>>(0);
};

struct Albums {
  AccountOptions account;
  std::string host;
  std::vector<InstalledAlbum> albums;
};

std::string query_of(const Recorded& r, const char* name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? std::string() : it->second;
}

Reply json_reply(const ordered_json& j) {
  Reply r;
  r.content_type = "application/json; charset=UTF-8";
  r.body = j.dump();
  return r;
}

// A number as the platform writes it in album answers: mostly as a string.
ordered_json number(const AlbumOptions& o, long long v) {
  return o.numbers_as_strings ? ordered_json(std::to_string(v)) : ordered_json(v);
}

std::string article_address(const std::string& host, const AccountArticle& a) {
  return "http://" + host + "/s?" + a.query + "#rd";
}

ordered_json item(const Albums& all, const AlbumOptions& o, const AccountArticle& a) {
  ordered_json j;
  j["title"] = a.title;
  j["create_time"] = number(o, a.datetime);
  j["url"] = article_address(all.host, a);
  j["msgid"] = number(o, a.mid);
  j["itemidx"] = number(o, a.idx);
  j["cover_img_1_1"] = fmt::format("https://mmbiz.qpic.cn/mmbiz_jpg/{}/300?wx_fmt=jpeg", a.sn.substr(0, 20));
  j["is_read"] = number(o, 0);
  return j;
}

Reply json_page(const Albums& all, const InstalledAlbum& album, const Recorded& req) {
  const AlbumOptions& o = album.options;
  if (o.json_requests_allowed >= 0 && album.json_requests->fetch_add(1) >= o.json_requests_allowed) {
    const char* msg = o.refusal == -6 || o.refusal == 200013 ? "freq control" : "system error";
    return json_reply({{"base_resp", {{"ret", o.refusal}, {"errmsg", msg}}}});
  }
  std::vector<AccountArticle> listed = album.listed;
  if (query_of(req, "is_reverse") == "1") std::reverse(listed.begin(), listed.end());
  std::size_t start = 0;
  const std::string begin_msgid = query_of(req, "begin_msgid");
  if (!begin_msgid.empty()) {
    const std::string begin_idx = query_of(req, "begin_itemidx");
    auto at = std::find_if(listed.begin(), listed.end(), [&](const AccountArticle& a) {
      return std::to_string(a.mid) == begin_msgid && std::to_string(a.idx) == begin_idx;
    });
    if (at == listed.end()) return json_reply({{"base_resp", {{"ret", -2}, {"errmsg", "invalid args"}}}});
    start = std::size_t(at - listed.begin()) + (o.repeat_last ? 0 : 1);
  }
  int count = 10;
  try {
    if (const std::string c = query_of(req, "count"); !c.empty()) count = std::stoi(c);
  } catch (const std::exception&) {
  }
  const std::size_t size = std::size_t(std::clamp(count, 1, std::max(o.max_count, 1)));
  const std::size_t end = std::min(listed.size(), start + size);
  ordered_json list = ordered_json::array();
  for (std::size_t i = start; i < end; ++i) list.push_back(item(all, o, listed[i]));
  const bool more = end < listed.size() || (o.empty_page_at_end && start < listed.size());

  ordered_json resp;
  resp["base_info"] = {{"title", o.title},
                       {"article_count", number(o, static_cast<long long>(listed.size()))},
                       {"is_numbered", number(o, 1)},
                       {"album_id", o.id}};
  // A page of one article carries it as an object, not as an array.
  resp["article_list"] = list.size() == 1 ? list[0] : list;
  resp["continue_flag"] = number(o, more ? 1 : 0);
  resp["reverse_continue_flag"] = number(o, start > 0 ? 1 : 0);
  ordered_json page;
  page["base_resp"] = {{"ret", 0}, {"errmsg", "ok"}, {"cookie_count", 0}};
  page["getalbum_resp"] = resp;
  return json_reply(page);
}

std::string html_page(const Albums& all, const InstalledAlbum& album) {
  std::string items;
  for (std::size_t i = 0; i < std::min<std::size_t>(album.listed.size(), 10); ++i) {
    const AccountArticle& a = album.listed[i];
    items += fmt::format(
        "<li class=\"album__list-item js_album_item js_wx_tap_highlight\" data-msgid=\"{}\" data-itemidx=\"{}\""
        " data-link=\"{}\" data-title=\"{}\">\n"
        "  <div class=\"album__item-content\"><strong class=\"album__item-title-wrp\">"
        "<span class=\"album__item-title js_album_item_title\">{}</span></strong>\n"
        "  <div class=\"album__item-info\"><span class=\"js_article_create_time album__item-info-item\">{}</span>"
        "</div></div>\n</li>\n",
        a.mid, a.idx, html_escape(article_address(all.host, a)), html_escape(a.title), html_escape(a.title),
        a.datetime);
  }
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1.0,maximum-scale=1.0,user-scalable=0,viewport-fit=cover">
<title>{title}</title>
</head>
<body id="js_album_page" class="zh_CN">
<div class="album">
<div class="album__head">
  <div class="album__label"><span class="album__label-title">{title}</span></div>
  <div class="album__author"><span class="album__author-name">{account}</span></div>
  <div class="album__desc">共{count}篇</div>
</div>
<ul class="album__list js_album_list">
{items}</ul>
</div>
<script type="text/javascript">
var albumId = "{id}";
var continue_flag = "{more}";
</script>
</body>
</html>
)",
                     fmt::arg("title", html_escape(album.options.title)), fmt::arg("account", kAccountName),
                     fmt::arg("count", album.listed.size()), fmt::arg("items", items),
                     fmt::arg("id", album.options.id), fmt::arg("more", album.listed.size() > 10 ? 1 : 0));
}

InstalledAlbum installed(const AccountOptions& account, const AlbumOptions& o) {
  const std::vector<AccountArticle> articles = account_articles(account);
  InstalledAlbum album;
  album.options = o;
  for (int n : o.members)
    if (n >= 0 && n < static_cast<int>(articles.size())) album.listed.push_back(articles[std::size_t(n)]);
  if (o.newest_first) std::reverse(album.listed.begin(), album.listed.end());
  return album;
}

}  // namespace

void install_albums(Server& server, const AccountOptions& account, std::vector<AlbumOptions> albums) {
  auto all = std::make_shared<Albums>();
  all->account = account;
  all->host = account.advertised_host.empty() ? server.host() : account.advertised_host;
  for (const auto& o : albums) all->albums.push_back(installed(account, o));
  server.route("/mp/appmsgalbum", [all](const Recorded& req) {
    const std::string id = query_of(req, "album_id");
    const InstalledAlbum* album = nullptr;
    for (const auto& a : all->albums)
      if (a.options.id == id) album = &a;
    const bool json = query_of(req, "f") == "json";
    if (album == nullptr || query_of(req, "action") != "getalbum" ||
        query_of(req, "__biz") != kAccountBiz) {
      if (json) return json_reply({{"base_resp", {{"ret", -2}, {"errmsg", "invalid args"}}}});
      Reply r;
      r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>提示</title></head>\n"
               "<body><p class=\"weui-msg__title\">该合集不存在</p></body></html>\n";
      return r;
    }
    if (json) return json_page(*all, *album, req);
    Reply r;
    r.body = html_page(*all, *album);
    return r;
  });
}

std::string album_link(const Server& server, const AlbumOptions& album) {
  return fmt::format("{}/mp/appmsgalbum?__biz={}&action=getalbum&album_id={}&scene=173&from_msgid=2650000001"
                     "&from_itemidx=1&count=3&nolastread=1#wechat_redirect",
                     server.base(), kAccountBiz, album.id);
}

std::string album_html(const Server& server, const AccountOptions& account, const AlbumOptions& album) {
  Albums all;
  all.account = account;
  all.host = account.advertised_host.empty() ? server.host() : account.advertised_host;
  return html_page(all, installed(account, album));
}

}  // namespace platform
