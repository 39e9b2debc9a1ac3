#include "sources/album.hpp"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive.hpp"
#include "pipeline/downloader.hpp"
#include "pipeline/gaps.hpp"
#include "base/file_names.hpp"
#include "base/json_values.hpp"
#include "pipeline/links.hpp"
#include "base/os.hpp"
#include "archive/record.hpp"
#include "base/report.hpp"
#include "net/http_client.hpp"
#include "net/platform_requests.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

using json = nlohmann::json;

namespace {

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
  if (const json* v = member(entry, "msgid")) item.msgid = Json_digits(*v);
  if (const json* v = member(entry, "itemidx")) item.itemidx = Json_digits(*v);
  if (const json* v = member(entry, "create_time"))
    if (auto t = Json_integer_or_digits(*v); t && *t > 0 && *t < std::int64_t(1) << 40) item.create_time = *t;
  page.items.push_back(std::move(item));
}

}  // namespace

namespace {

// Reads an album page as it is parsed, keeping only what Decode_album_page
// uses: the answer's codes, the album's title and count, the flag and each
// article's five fields (taken as soon as its object ends). Everything else,
// however large or deep, is read past without being kept, so the memory
// does not grow with the page beyond its articles.
class Album_reader final : public nlohmann::json_sax<json> {
 public:
  // What a member the page gave was: not there (or null), an object, or
  // another value.
  enum class Shape { None, Object, Other };

  AlbumPage page;  // its items and dropped lines
  Shape root = Shape::None, base = Shape::None, resp = Shape::None;
  json root_ret, root_errmsg, base_ret, base_errmsg;  // null when absent
  json title, article_count, continue_flag;
  Shape list = Shape::None;  // article_list: an array or one object (Object), or another value

  bool null() override { return value(json()); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t&) override { return value(json()); }
  bool start_object(std::size_t) override { return begin(true); }
  bool start_array(std::size_t) override { return begin(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    if (skip_ == 0 && !frames_.empty()) frames_.back().key = k.size() <= 16 ? k : std::string();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { Root, Base, Resp, Info, List, Item };
  struct Frame {
    Role role;
    std::string key;  // the member being read (only short names matter)
  };

  // A structure inside something kept is read past.
  bool begin(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (frames_.empty()) {
      root = object ? Shape::Object : Shape::Other;
      return object ? push(Role::Root) : skip();
    }
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::Root:
        if (f.key == "base_resp") return (base = object ? Shape::Object : Shape::Other), object ? push(Role::Base) : skip();
        if (f.key == "getalbum_resp") return (resp = object ? Shape::Object : Shape::Other), object ? push(Role::Resp) : skip();
        if (f.key == "ret") root_ret = object ? json::object() : json::array();
        if (f.key == "errmsg") root_errmsg = json();
        return skip();
      case Role::Base:
        if (f.key == "ret") base_ret = object ? json::object() : json::array();
        if (f.key == "errmsg") base_errmsg = json();
        return skip();
      case Role::Resp:
        if (f.key == "base_info") return object ? push(Role::Info) : skip();
        if (f.key == "article_list") {
          list = Shape::Object;
          return push(object ? Role::Item : Role::List);
        }
        if (f.key == "continue_flag") continue_flag = json();
        return skip();
      case Role::Info:
        if (f.key == "title") title = json();
        if (f.key == "article_count") article_count = json();
        return skip();
      case Role::List:
        if (object) return push(Role::Item);
        take_item(json::array(), page);  // not an article object
        return skip();
      case Role::Item:
        if (field(f.key)) item_[f.key] = object ? json::object() : json::array();
        return skip();
    }
    return skip();
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (frames_.empty()) return true;
    if (frames_.back().role == Role::Item) {
      take_item(item_, page);
      item_ = json::object();
    }
    frames_.pop_back();
    return true;
  }

  bool value(json v) {
    if (skip_ > 0) return true;
    if (frames_.empty()) {
      root = Shape::Other;
      return true;
    }
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::Root:
        if (f.key == "base_resp") base = v.is_null() ? Shape::None : Shape::Other;
        else if (f.key == "getalbum_resp") resp = v.is_null() ? Shape::None : Shape::Other;
        else if (f.key == "ret") root_ret = std::move(v);
        else if (f.key == "errmsg") root_errmsg = std::move(v);
        break;
      case Role::Base:
        if (f.key == "ret") base_ret = std::move(v);
        else if (f.key == "errmsg") base_errmsg = std::move(v);
        break;
      case Role::Resp:
        if (f.key == "continue_flag") continue_flag = std::move(v);
        else if (f.key == "article_list") list = v.is_null() ? Shape::None : Shape::Other;
        break;
      case Role::Info:
        if (f.key == "title") title = std::move(v);
        else if (f.key == "article_count") article_count = std::move(v);
        break;
      case Role::List:
        take_item(v, page);  // not an article object
        break;
      case Role::Item:
        if (field(f.key)) item_[f.key] = std::move(v);
        break;
    }
    return true;
  }

  // The fields of an article that take_item reads.
  static bool field(const std::string& key) {
    return key == "title" || key == "url" || key == "msgid" || key == "itemidx" || key == "create_time";
  }

  bool push(Role role) {
    frames_.push_back({role, {}});
    return true;
  }
  bool skip() {
    skip_ = 1;
    return true;
  }

  std::vector<Frame> frames_;  // what is kept: never deeper than an article's fields
  std::size_t skip_ = 0;       // depth inside a structure read past
  json item_ = json::object();
};

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

AlbumPage Decode_album_page(std::string_view body) {
  Album_reader r;
  const bool parsed = json::sax_parse(body, &r);
  AlbumPage page;
  if (!parsed || r.root != Album_reader::Shape::Object) {
    page.problem = "平台的回答不是合集的文章列表（不是JSON对象）";
    return page;
  }
  // The codes of base_resp when it is there (none when it is no object),
  // else the answer's own.
  const bool has_base = r.base != Album_reader::Shape::None;
  const json& ret = has_base ? r.base_ret : r.root_ret;
  if (!ret.is_null()) {
    const auto code = Json_integer_or_digits(ret);
    if (!code || *code != 0) {
      page.ret = code.value_or(-1);
      std::string errmsg = has_base ? text_or_empty(r.base_errmsg) : std::string();
      if (errmsg.empty()) errmsg = text_or_empty(r.root_errmsg);
      page.refusal = Refusal_of(page.ret, errmsg);
      page.problem = fmt::format("平台返回错误：ret={} errmsg={}", ret.dump(), errmsg.empty() ? "无" : errmsg);
      return page;
    }
  }
  if (r.resp != Album_reader::Shape::Object) {
    page.problem = "平台的回答不是合集的文章列表（缺少getalbum_resp）";
    return page;
  }
  page = std::move(r.page);
  page.ok = true;
  page.title = text_or_empty(r.title);
  if (!r.article_count.is_null())
    if (auto count = Json_integer_or_digits(r.article_count); count && *count >= 0) page.article_count = *count;
  if (!r.continue_flag.is_null()) page.more = Json_integer_or_digits(r.continue_flag).value_or(0) == 1;
  if (r.list == Album_reader::Shape::Other)
    page.dropped.push_back("合集的文章列表（article_list）格式不对，本页文章已跳过");
  return page;
}

std::string Album_page_address(std::string_view link, const AlbumLink& album, int count, const AlbumItem* after) {
  std::string_view rest = link;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  std::string address = fmt::format("https://{}/mp/appmsgalbum?action=getalbum&__biz={}&album_id={}&count={}", host,
                                    Query_escaped(album.biz), album.album_id, count);
  if (after) address += fmt::format("&begin_msgid={}&begin_itemidx={}", after->msgid, after->itemidx);
  return address + "&f=json";
}

namespace {

// Articles asked for on one JSON page: the most the platform is known to give.
constexpr int kAlbumPageSize = 20;

// The article's place in the album (1 for its oldest) from its place in the
// walk; 0 when the answers do not tell.
std::int64_t position_of(const Walked& w, int newest_first, std::int64_t article_count, std::int64_t anchor) {
  if (w.segment == 0) {
    if (newest_first == 1) return article_count > w.offset ? article_count - w.offset : 0;
    return w.offset + 1;
  }
  if (anchor <= 0) return 0;
  if (newest_first == 1) return anchor - 1 - w.offset > 0 ? anchor - 1 - w.offset : 0;
  return anchor + 1 + w.offset;
}

// Whether position `a` lies further along the walk than `b` (an album listed
// newest first is walked towards its oldest article).
bool further(int newest_first, std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return b <= 0;
  return newest_first == 1 ? a < b : a > b;
}

std::string pair_of(const AlbumItem& item) { return item.msgid.empty() ? std::string() : item.msgid + "/" + item.itemidx; }

// The walk goes on after the article the last walk stopped at.
void resume_from_before(Album_walk& walk) {
  AlbumItem at;
  at.msgid = walk.before->Resume_msgid;
  at.itemidx = walk.before->Resume_itemidx;
  walk.cursor = at;
  walk.phase = Album_phase::Resumed;
}

}  // namespace

Album_walk Start_album_walk(const std::optional<Album>& before, bool update) {
  // Under -u the walk asks for what the record lacks. An album listed
  // oldest first grows at its end: the walk goes on after the article the
  // last one stopped at (the last article, once a walk reached the end).
  // One listed newest first grows at its start: the walk goes from the
  // start until it meets the first article of the last walk, then stops
  // when that walk had reached the end, or goes on where it stopped.
  Album_walk walk;
  walk.before = before;
  walk.newest_first = before ? before->Newest_first : -1;
  const bool skipping = update && before.has_value();
  if (skipping && walk.newest_first == 0 && !before->Resume_msgid.empty()) {
    resume_from_before(walk);
    walk.seen.insert(pair_of(*walk.cursor));
    walk.segment = 1;
  } else if (skipping && walk.newest_first == 1 && !before->Top_key.empty()) {
    walk.phase = Album_phase::Top;
  }
  return walk;
}

Album_step Next_album_step(Album_walk& walk, const AlbumPage& page) {
  if (!page.ok) return Album_step::Refused;
  if (page.article_count >= 0 && walk.article_count < 0) walk.article_count = page.article_count;
  walk.fresh = 0;
  bool page_met_top = false;
  for (const AlbumItem& item : page.items) {
    Article a;
    a.Url = Link_without_secrets(item.url);
    a.Title = item.title;
    a.Name = Sanitize_title(item.title);
    a.Date = item.create_time * 1000;
    const std::string key = Key_of(a);
    // A page may begin with the article the one before ended with.
    const std::string pair = pair_of(item);
    if (walk.seen.count(key) || (!pair.empty() && walk.seen.count(pair))) continue;
    walk.seen.insert(key);
    if (!pair.empty()) walk.seen.insert(pair);
    ++walk.fresh;
    if (walk.newest_first < 0 && walk.last_time > 0 && item.create_time > 0 && item.create_time != walk.last_time)
      walk.newest_first = item.create_time < walk.last_time ? 1 : 0;
    if (item.create_time > 0) walk.last_time = item.create_time;
    if (walk.before && walk.segment == 0 && key == walk.before->Top_key) page_met_top = true;
    walk.walked.push_back({std::move(a), item, walk.segment, walk.offset++});
  }
  if (!walk.walked.empty()) walk.cursor = walk.walked.back().item;
  walk.more = page.more;
  if (page_met_top) walk.met_top = true;
  if (walk.more && walk.fresh == 0) return Album_step::Not_advancing;
  if (walk.more && walk.cursor->msgid.empty()) return Album_step::No_msgid;
  if (walk.phase == Album_phase::Top && page_met_top) {
    // What follows was walked before: down to where that walk stopped,
    // and when it had reached the end, to the end.
    if (!walk.before->Complete && !walk.before->Resume_msgid.empty()) {
      resume_from_before(walk);
      walk.segment = 1;
      walk.offset = 0;
      walk.seen.insert(pair_of(*walk.cursor));
    } else if (walk.before->Complete) {
      return Album_step::Known_end;
    } else {
      walk.phase = Album_phase::Plain;
    }
  }
  return Album_step::Go_on;
}

std::vector<AlbumMember> Album_to_record(const Album_walk& walk, bool interrupted, bool met_known_end, Album& after) {
  const std::optional<Album>& before = walk.before;
  const std::vector<Walked>& walked = walk.walked;
  if (walk.newest_first >= 0) after.Newest_first = walk.newest_first;
  // Articles after the article an earlier walk stopped at stand next to it.
  const std::int64_t resume_anchor = before ? before->Resume_position : 0;
  std::vector<AlbumMember> members;
  for (const auto& w : walked)
    members.push_back({Key_of(w.article), position_of(w, after.Newest_first, walk.article_count, resume_anchor)});
  const std::string first_key = !walked.empty() && walked.front().segment == 0 ? Key_of(walked.front().article) : "";
  const bool reached_end = !interrupted && !walk.more;
  const bool last_known = !walked.empty() && !walked.back().item.msgid.empty();
  auto stop_at_last = [&] {
    after.Resume_msgid = walked.back().item.msgid;
    after.Resume_itemidx = walked.back().item.itemidx;
    after.Resume_position = members.back().Position;
  };
  if (met_known_end || reached_end) {
    after.Complete = true;
    if (!first_key.empty()) after.Top_key = first_key;
    if (after.Newest_first == 1) {
      after.Resume_msgid.clear();
      after.Resume_itemidx.clear();
      after.Resume_position = 0;
    } else if (last_known) {
      stop_at_last();  // the album's end, where it grows
    }
  } else if (before && walk.segment == 0 && after.Newest_first == 1 && !walk.met_top) {
    // Stopped above what the last walk met: its state stays, and the next
    // walk from the start walks past what this one noted until it meets it.
  } else if (last_known) {
    const bool was_further = before && !before->Resume_msgid.empty() &&
                             further(after.Newest_first, before->Resume_position, members.back().Position) &&
                             !(before->Complete && after.Newest_first == 1);
    if (!first_key.empty()) after.Top_key = first_key;
    if (!was_further) {
      // Below a last walk that had reached the end (newest first), what
      // lies further was walked: the album stays complete.
      if (before && before->Complete && after.Newest_first == 1 && walk.met_top) {
        after.Complete = true;
      } else {
        stop_at_last();
        after.Complete = false;
      }
    }
  }
  return members;
}

namespace {

// The album's articles the walk listed, up to -n, then under -u those the
// record holds but the folder lacks whole, each saved as its own link would
// save it.
void download_album(const Album_walk& walk, const std::vector<AlbumMember>& members, const AlbumLink& link,
                    const MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer, Client& client) {
  std::vector<std::string> links;
  for (const auto& w : walk.walked) links.push_back(w.item.url);
  if (conf.Number >= 0 && std::int64_t(links.size()) > conf.Number) links.resize(std::size_t(conf.Number));
  if (conf.Update) {
    // Nothing missing stays missing: the album's articles the record holds
    // but the folder lacks whole are asked for again, wherever the walk went.
    std::set<std::string> keys;
    for (const auto& m : members) keys.insert(m.Key);
    for (ArchiveEntry& e : Unsettled_of_album(archive, link.album_id, keys)) links.push_back(std::move(e.Url));
  }
  for (std::size_t i = 0; i < links.size() && !Interrupted(); ++i)
    Download_linked_article(links[i], std::int64_t(i), conf, archive, counts, pacer, client);
}

}  // namespace

void Album_run(const MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer) {
  const std::optional<AlbumLink> link = Album_of_link(conf.Url);
  if (!link) return;
  Client client;
  const std::optional<Album> before = Record_album(archive.record, link->album_id);
  Album after = before ? *before : Album{};
  after.Id = link->album_id;
  after.Account = link->biz;
  const auto name = [&] {
    return after.Title.empty() ? fmt::format("（编号 {}）", link->album_id) : fmt::format("《{}》", after.Title);
  };

  Album_walk walk = Start_album_walk(before, conf.Update);
  bool interrupted = false, met_known_end = false, printed = false, answered = false;
  int page_number = 0;
  auto wanted_more = [&] { return conf.Number < 0 || std::int64_t(walk.walked.size()) < conf.Number; };
  while (walk.more && wanted_more() && !Interrupted()) {
    ++page_number;
    Response response = Fetch(client, Make_profile_request(Album_page_address(
                                          conf.Url, *link, kAlbumPageSize, walk.cursor ? &*walk.cursor : nullptr)));
    if (Interrupted()) {
      // Ctrl+C: the walk stops here, and the next -u run goes on from here.
      interrupted = true;
      break;
    }
    const std::string then = "已收集的文章照常下载；之后加上 -u 再运行，会从这里继续";
    if (!response.received) {
      Report_loss(fmt::format("合集{}的文章列表获取失败（第 {} 页）：{}。收集到此为止，{}", name(), page_number,
                              response.error, then));
      interrupted = true;
      break;
    }
    AlbumPage page = Decode_album_page(response.body);
    if (!page.ok) {
      Report_loss(fmt::format("合集{}的文章列表获取失败（第 {} 页）：{}{}。{}；{}", name(), page_number, page.problem,
                              response.complete ? "" : fmt::format("（传输中断：{}）", response.error),
                              Refusal_advice(page.refusal, Refused_list::Album), then));
      interrupted = true;
      break;
    }
    answered = true;
    for (const auto& line : page.dropped) Report_loss(fmt::format("合集{}第 {} 页：{}", name(), page_number, line));
    if (!page.title.empty()) after.Title = page.title;
    const Album_step step = Next_album_step(walk, page);
    Out(fmt::format("正在收集文章，已收集{}篇\r", walk.walked.size()));
    printed = true;
    if (step == Album_step::Not_advancing || step == Album_step::No_msgid) {
      Report_loss(step == Album_step::Not_advancing
                      ? fmt::format("合集{}的文章列表没有前进（第 {} 页没有新的文章），为避免无限重复请求，收集到此为止；{}",
                                    name(), page_number, then)
                      : fmt::format("合集{}第 {} 页的最后一篇文章缺少 msgid，无法请求下一页，收集到此为止；{}", name(),
                                    page_number, then));
      interrupted = true;
      break;
    }
    if (step == Album_step::Known_end) {
      met_known_end = true;
      break;
    }
    // No page follows the last one: no pause after it.
    if (walk.more && wanted_more()) Sleep_unless_interrupted(Page_pause());
  }
  if (printed) Out("\n");

  const std::vector<AlbumMember> members = Album_to_record(walk, interrupted, met_known_end, after);
  // An album the platform never answered for is not one the archive knows.
  if (!before && !answered) return;
  std::vector<ArchiveEntry> listed;
  for (const auto& w : walk.walked) listed.push_back(Listed_entry(w.article));
  if (std::string why = Record_put_album_walk(archive.record, after, listed, members); Record_says_full(why))
    Note_full_disk(why);  // no download starts; the run's end says it once
  else if (!why.empty())
    Report_loss(fmt::format("未能把合集{}收集到的 {} 篇文章记入存档记录（{}）：本次未保存的文章，下次 -u 运行可能不会再下载",
                            name(), listed.size(), why));
  download_album(walk, members, *link, conf, archive, counts, pacer, client);
}
