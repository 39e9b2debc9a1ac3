#include "page/page_media.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "page/html_tags.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace {

// ---- Tags --------------------------------------------------------------------

std::optional<std::string> attribute(const std::vector<Tag_attribute>& attrs, std::string_view name) {
  for (const Tag_attribute& a : attrs)
    if (a.has_value && Equals_nocase(a.name, name)) return Decode_entities(a.value);
  return std::nullopt;
}

// What the '<' at `p` is for elements of name `name` (its "<name" and "</name"
// as written, a longer name not): +1 a start tag, -1 an end tag, else 0.
// `open` is "<name", `close` "</name".
int name_token(std::string_view page, std::size_t p, std::string_view open, std::string_view close) {
  const bool closing = Starts_with_nocase(page.substr(p), close);
  const bool opening = !closing && Starts_with_nocase(page.substr(p), open);
  if (!closing && !opening) return 0;
  const std::size_t end_of_name = p + (closing ? close.size() : open.size());
  if (end_of_name < page.size() && Tag_name_char(page[end_of_name])) return 0;  // a longer name
  return opening ? 1 : -1;
}

// The ends of placeholder elements in one page: just after the end tag that
// matches a start tag (those of its name between them counted), found by
// reading on from the start tag, which the walk then skips. A search that
// fails reads to the page's end; so that a page of unclosed placeholders
// does not read its rest once for each, the first failure for a name notes
// every start and end tag of that name from there, and later searches for
// it are looked up. Names that failed are few in any page the platform
// makes: past kIndexedNames of them, a placeholder of yet another name is
// not searched and keeps its start tag alone.
class Element_ends {
 public:
  explicit Element_ends(std::string_view page) : page_(page) {}

  // The end of the element whose start tag of name `name` ends at `after`;
  // `after` when it has no end tag.
  std::size_t end(std::string_view name, std::size_t after) {
    const std::string key = Ascii_lower(name);
    const std::string open = "<" + key, close = "</" + key;
    if (auto it = indexed_.find(key); it != indexed_.end() && after >= it->second.from)
      return look_up(it->second, after, close.size());
    if (indexed_.size() >= kIndexedNames && !indexed_.count(key)) return after;
    int depth = 1;
    for (std::size_t p = after; (p = page_.find('<', p)) != std::string_view::npos; ++p) {
      const int t = name_token(page_, p, open, close);
      if (t == 0) continue;
      depth += t;
      if (depth == 0) return after_end_tag(p + close.size());
    }
    index(key, open, close, after);
    return after;
  }

 private:
  static constexpr std::size_t kIndexedNames = 8;
  static constexpr std::uint32_t kNone = std::uint32_t(-1);

  struct Index {
    std::size_t from = 0;           // where the failed search began
    std::vector<std::size_t> at;    // each start or end tag of the name after it
    std::vector<std::uint32_t> below;  // for each, the first later one whose depth is lower
    std::uint32_t below_start = kNone;  // the first whose depth is below the depth at `from`
  };

  std::size_t after_end_tag(std::size_t end_of_name) const {
    const std::size_t gt = page_.find('>', end_of_name);
    return gt == std::string_view::npos ? page_.size() : gt + 1;
  }

  void index(const std::string& key, std::string_view open, std::string_view close, std::size_t from) {
    Index& x = indexed_[key];
    x = Index{};
    x.from = from;
    std::vector<int> depth;  // start tags less end tags from `from` up to each
    int d = 0;
    for (std::size_t p = from; (p = page_.find('<', p)) != std::string_view::npos; ++p) {
      const int t = name_token(page_, p, open, close);
      if (t == 0) continue;
      x.at.push_back(p);
      depth.push_back(d += t);
    }
    x.below.assign(x.at.size(), kNone);
    std::vector<std::uint32_t> waiting;  // tokens whose lower one is not met yet, depths rising
    for (std::uint32_t j = 0; j < x.at.size(); ++j) {
      while (!waiting.empty() && depth[j] < depth[waiting.back()]) {
        x.below[waiting.back()] = j;
        waiting.pop_back();
      }
      if (x.below_start == kNone && depth[j] < 0) x.below_start = j;
      waiting.push_back(j);
    }
  }

  std::size_t look_up(const Index& x, std::size_t after, std::size_t close_size) const {
    const std::size_t k = std::size_t(std::lower_bound(x.at.begin(), x.at.end(), after) - x.at.begin());
    const std::uint32_t j = k == 0 ? x.below_start : x.below[k - 1];
    return j == kNone ? after : after_end_tag(x.at[j] + close_size);
  }

  std::string_view page_;
  std::map<std::string, Index> indexed_;
};

// A cover address as placeholders give it: plain, or percent-encoded whole
// ("http%3A%2F%2F...").
std::string cover_of(const std::vector<Tag_attribute>& attrs) {
  for (std::string_view name : {"data-cover", "poster"}) {
    std::optional<std::string> v = attribute(attrs, name);
    if (!v) continue;
    std::string url(Trim_space(*v));
    if (Starts_with_nocase(url, "http%3a") || Starts_with_nocase(url, "https%3a")) url = Percent_decoded(url);
    if (Is_web_address(url)) return url;
  }
  return {};
}

// ---- The script's lists ------------------------------------------------------

// JavaScript string literal at `p` (its quote): the decoded text, and the
// position after its closing quote (npos when it does not close).
std::pair<std::string, std::size_t> js_string(std::string_view s, std::size_t p) {
  const char quote = s[p];
  std::string out;
  for (std::size_t i = p + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == quote) return {std::move(out), i + 1};
    if (c == '\n') break;  // a literal never spans lines
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) break;
    const char e = s[i];
    auto hex = [&](std::size_t digits) -> std::optional<std::uint32_t> {
      if (i + digits >= s.size()) return std::nullopt;
      std::uint32_t v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const int d = Hex_digit(s[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + std::uint32_t(d);
      }
      i += digits;
      return v;
    };
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x':
        if (auto v = hex(2)) Put_utf8(out, *v);
        else out += e;
        break;
      case 'u':
        if (auto v = hex(4)) Put_utf8(out, *v);
        else out += e;
        break;
      default: out += e;  // \/ \\ \' \" and the rest stand for themselves
    }
  }
  return {std::move(out), std::string_view::npos};
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Position after the bracketed or quoted value starting at `p`, or after the
// plain run of characters there; `end` when it does not close before.
std::size_t skip_value(std::string_view s, std::size_t p, std::size_t end) {
  int depth = 0;
  for (std::size_t i = p; i < end; ++i) {
    const char c = s[i];
    if (is_quote(c)) {
      const std::size_t after = js_string(s.substr(0, end), i).second;
      if (after == std::string_view::npos) return end;
      i = after - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return end;
}

// What a property's value expression stands for: its first string literal
// ("('...')", "'3' * 1", "\"超清\""), else its first number.
std::string value_of(std::string_view expr) {
  for (std::size_t i = 0; i < expr.size(); ++i) {
    if (is_quote(expr[i])) {
      auto [text, after] = js_string(expr, i);
      return after == std::string_view::npos ? std::string() : std::move(text);
    }
    if ((expr[i] >= '0' && expr[i] <= '9') || expr[i] == '-') {
      std::size_t j = i + 1;
      while (j < expr.size() && ((expr[j] >= '0' && expr[j] <= '9') || expr[j] == '.')) ++j;
      return std::string(expr.substr(i, j - i));
    }
  }
  return {};
}

std::int64_t number_of(const std::string& v) {
  std::int64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// The address of an entry: "&amp;" (from "\x26amp;" or as it stands) is "&".
std::string entry_url(std::string url) {
  for (std::size_t p = 0; (p = url.find("&amp;", p)) != std::string::npos; ++p) url.erase(p + 1, 4);
  return std::string(Trim_space(url));
}

// The objects of the array literal at `p` (its '['), up to `end`, each as
// its properties; `p` ends after the array.
std::vector<std::map<std::string, std::string>> object_array(std::string_view s, std::size_t& p, std::size_t end) {
  std::vector<std::map<std::string, std::string>> out;
  ++p;
  while (p < end) {
    while (p < end && (Is_space(s[p]) || s[p] == ',')) ++p;
    if (p >= end || s[p] == ']') {
      ++p;
      break;
    }
    if (s[p] != '{') {
      const std::size_t next = skip_value(s, p, end);
      p = next == p ? p + 1 : next;
      continue;
    }
    std::map<std::string, std::string> object;
    ++p;
    while (p < end) {
      while (p < end && (Is_space(s[p]) || s[p] == ',')) ++p;
      if (p >= end) break;
      if (s[p] == '}') {
        ++p;
        break;
      }
      std::string key;
      if (is_quote(s[p])) {
        auto [text, after] = js_string(s.substr(0, end), p);
        if (after == std::string_view::npos) return out;
        key = std::move(text);
        p = after;
      } else {
        const std::size_t from = p;
        while (p < end && s[p] != ':' && (Tag_name_char(s[p]) || s[p] == '$')) ++p;
        key = std::string(s.substr(from, p - from));
      }
      while (p < end && Is_space(s[p])) ++p;
      if (p >= end) break;
      if (s[p] != ':') {  // not a property: skip whatever it is
        const std::size_t next = skip_value(s, p, end);
        p = next == p ? p + 1 : next;
        continue;
      }
      ++p;
      const std::size_t value_end = skip_value(s, p, end);
      object[key] = value_of(s.substr(p, value_end - p));
      p = value_end;
    }
    out.push_back(std::move(object));
  }
  return out;
}

std::vector<Video_source> sources_of(const std::vector<std::map<std::string, std::string>>& objects) {
  std::vector<Video_source> out;
  for (const auto& o : objects) {
    auto get = [&](const char* k) {
      auto it = o.find(k);
      return it == o.end() ? std::string() : it->second;
    };
    Video_source v;
    v.url = entry_url(get("url"));
    if (!Is_web_address(v.url)) continue;
    v.level = number_of(get("video_quality_level"));
    v.wording = get("video_quality_wording");
    v.width = number_of(get("width"));
    v.height = number_of(get("height"));
    v.filesize = number_of(get("filesize"));
    out.push_back(std::move(v));
  }
  return out;
}

// A list of a video's files in the page's script.
struct Group {
  std::string id;  // the video it names, when it does
  std::vector<Video_source> sources;
  bool post = false;  // window.__mpVideoTransInfo: the video post's own
};

// "video_id: 'wxv_...'" or "vid = \"wxv_...\"", the last in the text.
std::string last_video_id(std::string_view text) {
  static const RE2 id("(?:video_id|vid)['\"]?\\s*[:=]\\s*['\"](wxv_[0-9A-Za-z_-]+)");
  re2::StringPiece input(text.data(), text.size());
  std::string found, last;
  while (RE2::FindAndConsume(&input, id, &found)) last = found;
  return last;
}

void find_groups(std::string_view page, std::size_t begin, std::size_t end, std::vector<Group>& groups) {
  std::size_t searched_from = begin;  // a group's id lies after the group before it
  // Where each name next stands: looked for again only once passed, so a
  // script of many lists reads its text once.
  std::size_t post = begin, inner = begin;
  bool post_first = true, inner_first = true;
  for (std::size_t p = begin; p < end;) {
    if (post != std::string_view::npos && (post_first || post < p)) post = page.substr(0, end).find("__mpVideoTransInfo", p);
    if (inner != std::string_view::npos && (inner_first || inner < p))
      inner = page.substr(0, end).find("mp_video_trans_info", p);
    post_first = inner_first = false;
    const std::size_t at = std::min(post, inner);
    if (at == std::string_view::npos) break;
    const bool is_post = at == post;
    std::size_t q = at + (is_post ? 18 : 19);
    while (q < end && (Is_space(page[q]) || is_quote(page[q]))) ++q;
    if (q >= end || (page[q] != ':' && page[q] != '=')) {
      p = q;
      continue;
    }
    ++q;
    while (q < end && Is_space(page[q])) ++q;
    if (q >= end || page[q] != '[') {
      p = q;
      continue;
    }
    Group g;
    g.post = is_post;
    if (!is_post) g.id = last_video_id(page.substr(searched_from, at - searched_from));
    g.sources = sources_of(object_array(page, q, end));
    groups.push_back(std::move(g));
    searched_from = p = std::max(q, at + 1);
  }
}

// ---- Ranking -------------------------------------------------------------------

int wording_rank(std::string_view w) {
  static constexpr std::pair<std::string_view, int> ranks[] = {
      {"蓝光", 5}, {"1080", 5}, {"超清", 4}, {"高清", 3}, {"标清", 2}, {"流畅", 1}};
  for (const auto& [word, rank] : ranks)
    if (w.find(word) != std::string_view::npos) return rank;
  return 0;
}

std::string video_id_of_iframe(const std::vector<Tag_attribute>& attrs) {
  for (std::string_view name : {"data-src", "src"}) {
    std::optional<std::string> v = attribute(attrs, name);
    if (!v) continue;
    const std::string vid = Query_value(*v, "vid");
    if (vid.rfind("wxv_", 0) == 0) return vid;
  }
  return {};
}

std::string voice_length_text(std::string_view length) {
  if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(length);
  // Milliseconds, as the voice elements give them.
  const std::int64_t seconds = (number_of(std::string(length)) + 500) / 1000;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string attribute_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The medium a start tag places, with its id (none: the tag places none).
Page_medium placeholder_of(const Start_tag& tag) {
  Page_medium m;
  if (auto vid = attribute(tag.attrs, "data-mpvid"); vid && vid->rfind("wxv_", 0) == 0) {
    m.id = *vid;
  } else if (Equals_nocase(tag.name, "iframe")) {
    m.id = video_id_of_iframe(tag.attrs);
  } else if (Equals_nocase(tag.name, "mpvoice") || Equals_nocase(tag.name, "mp-common-mpaudio")) {
    const std::optional<std::string> fileid = attribute(tag.attrs, "voice_encode_fileid");
    if (!fileid || Trim_space(*fileid).empty()) return m;
    m.kind = Medium_kind::Voice;
    m.id = std::string(Trim_space(*fileid));
    m.url = Voice_address(m.id);
    m.name = attribute(tag.attrs, "name").value_or("");
    m.length = attribute(tag.attrs, "play_length").value_or("");
  }
  if (!m.id.empty() && m.kind == Medium_kind::Video) m.poster = cover_of(tag.attrs);
  return m;
}

// What one pass over a page finds: the placeholders in page order, the
// scripts' groups of video files, and where the content starts.
struct Media_scan {
  std::vector<Page_medium> media;
  std::vector<Group> groups;
  std::size_t content_at = std::string_view::npos;  // just inside the content element
};

Media_scan scan_media(std::string_view page) {
  Media_scan scan;
  Element_ends ends(page);
  Each_start_tag(page, [&](const Start_tag& tag) -> std::size_t {
    if (tag.raw_text_end != std::string_view::npos) {
      if (Equals_nocase(tag.name, "script")) find_groups(page, tag.after, tag.raw_text_end, scan.groups);
      return 0;
    }
    if (scan.content_at == std::string_view::npos)
      if (auto id = attribute(tag.attrs, "id"); id && *id == "js_content") scan.content_at = tag.after;
    Page_medium m = placeholder_of(tag);
    if (m.id.empty()) return 0;
    // The placeholder's whole element is taken: nothing inside it is read.
    const std::size_t end = tag.self_closing ? tag.after : ends.end(tag.name, tag.after);
    m.at = tag.at;
    m.len = end - tag.at;
    scan.media.push_back(std::move(m));
    return end;
  });
  return scan;
}

// The videos still without files, by id and in page order, each list read
// once. `media` stays where it is while this is used.
class Open_videos {
 public:
  explicit Open_videos(std::vector<Page_medium>& media) : media_(media) {
    for (std::size_t k = 0; k < media_.size(); ++k)
      if (is_open(k)) by_id_[media_[k].id].push_back(k);
  }
  // The first open video the id names; an empty id: the first in page order.
  Page_medium* first(const std::string& id) {
    if (id.empty()) {
      while (next_ < media_.size() && !is_open(next_)) ++next_;
      return next_ < media_.size() ? &media_[next_] : nullptr;
    }
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return nullptr;
    std::size_t& at = by_id_next_[it->first];
    while (at < it->second.size() && !is_open(it->second[at])) ++at;
    return at < it->second.size() ? &media_[it->second[at]] : nullptr;
  }

 private:
  bool is_open(std::size_t k) const { return media_[k].kind == Medium_kind::Video && media_[k].url.empty(); }
  std::vector<Page_medium>& media_;
  std::map<std::string_view, std::vector<std::size_t>> by_id_;
  std::map<std::string_view, std::size_t> by_id_next_;
  std::size_t next_ = 0;  // no video before it is without files
};

void give(Page_medium& m, const Group& g) {
  const Video_source& best = Best_source(g.sources);
  m.url = best.url;
  m.quality = best.wording;
}

// Each video's files: the group naming it, else the groups in order (the
// post's own groups are left to post_video).
void give_files(Open_videos& open, const std::vector<Group>& groups) {
  std::vector<bool> taken(groups.size(), false);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    if (groups[k].post || groups[k].id.empty() || groups[k].sources.empty()) continue;
    if (Page_medium* m = open.first(groups[k].id)) {
      give(*m, groups[k]);
      taken[k] = true;
    }
  }
  for (std::size_t k = 0; k < groups.size(); ++k) {
    if (taken[k] || groups[k].post || groups[k].sources.empty()) continue;
    if (Page_medium* m = open.first({})) give(*m, groups[k]);
    taken[k] = true;
  }
}

// The video post's groups go to the videos still open; what is left of
// them is the post's own video, which the content does not show: placed
// first in the content.
std::optional<Page_medium> post_video(std::string_view page, const Media_scan& scan, Open_videos& open) {
  // A content element inside a placeholder leaves the post's own video no
  // place of its own to go.
  const std::size_t content_at = scan.content_at;
  const bool placed = content_at != std::string_view::npos &&
                      std::none_of(scan.media.begin(), scan.media.end(), [&](const Page_medium& m) {
                        return m.at < content_at && content_at < m.at + m.len;
                      });
  std::optional<Page_medium> own;  // the video post's own video: one of them
  for (const Group& g : scan.groups) {
    if (!g.post || g.sources.empty()) continue;
    if (Page_medium* m = open.first({})) {
      give(*m, g);
      continue;
    }
    if (own || !placed) continue;
    Page_medium m;
    m.id = last_video_id(page);
    give(m, g);
    if (m.id.empty()) {
      std::string_view path = std::string_view(m.url).substr(0, m.url.find_first_of("?#"));
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      m.id = std::string(path.substr(path.rfind('/') + 1));
    }
    m.at = content_at;
    m.len = 0;
    own = std::move(m);
  }
  return own;
}

}  // namespace

const Video_source& Best_source(const std::vector<Video_source>& sources) {
  auto better = [](const Video_source& a, const Video_source& b) {
    const auto key = [](const Video_source& v) {
      // Sizes in pixels as a picture can have them: a page's wild numbers
      // must not overflow their product.
      const auto pixels = [](std::int64_t n) { return std::clamp<std::int64_t>(n, 0, 1 << 20); };
      return std::make_tuple(wording_rank(v.wording), pixels(v.width) * pixels(v.height), v.filesize, v.level);
    };
    return key(a) > key(b);
  };
  const Video_source* best = &sources.front();
  for (const Video_source& s : sources)
    if (better(s, *best)) best = &s;
  return *best;
}

std::vector<Page_medium> Find_media(std::string_view page) {
  Media_scan scan = scan_media(page);
  std::vector<Page_medium>& media = scan.media;
  Open_videos open(media);
  give_files(open, scan.groups);
  std::optional<Page_medium> own = post_video(page, scan, open);
  if (own) media.insert(media.begin(), std::move(*own));
  return media;
}

std::string Voice_address(std::string_view fileid) {
  std::string out = "https://res.wx.qq.com/voice/getvoice?mediaid=";
  for (unsigned char c : fileid) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}


std::string Player_element(const Page_medium& m, std::string_view src, std::string_view poster) {
  if (m.kind == Medium_kind::Video)
    return fmt::format(
        "<video controls preload=\"metadata\" src=\"{}\"{} data-mpvid=\"{}\" "
        "style=\"display:block;width:100%;height:auto;\"></video>",
        attribute_text(src), poster.empty() ? std::string() : fmt::format(" poster=\"{}\"", attribute_text(poster)),
        attribute_text(m.id));
  const std::string length = voice_length_text(m.length);
  std::string label = m.name.empty() ? std::string("语音") : "语音：" + m.name;
  if (!length.empty()) label += "（" + length + "）";
  return fmt::format(
      "<span class=\"brenvale_voice\" style=\"display:block;margin:12px 0;\">"
      "<audio controls preload=\"metadata\" src=\"{}\" data-voice-fileid=\"{}\" style=\"width:100%;\"></audio>"
      "<span style=\"display:block;font-size:14px;color:#888;\">{}</span></span>",
      attribute_text(src), attribute_text(m.id), attribute_text(label));
}

std::string Repoint_media(std::string_view page, const std::vector<Page_medium>& media,
                          const std::map<std::size_t, Local_medium>& local) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, medium)
  for (const auto& [k, _] : local)
    if (k < media.size()) order.emplace_back(media[k].at, k);
  std::stable_sort(order.begin(), order.end());
  std::string out;
  out.reserve(page.size() + order.size() * 256);
  std::size_t from = 0;
  for (const auto& [at, k] : order) {
    const Page_medium& m = media[k];
    if (at < from || at + m.len > page.size()) continue;
    out.append(page.substr(from, at - from));
    const Local_medium& l = local.at(k);
    if (l.missing) {
      out += kMediaMissingMark;
      from = at;
      continue;
    }
    out += Player_element(m, l.src, l.poster);
    from = at + m.len;
  }
  out.append(page.substr(from));
  return out;
}
