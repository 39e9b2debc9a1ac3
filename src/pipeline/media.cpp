#include "pipeline/media.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/file_names.hpp"
#include "pipeline/images.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "net/http_client.hpp"
#include "net/platform_requests.hpp"
#include "net/streaming.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace {

// ---- The run-wide store ----------------------------------------------------

// What became of a medium's file in this run.
struct Fetched {
  bool done = false;
  std::string error;  // empty: stored
};

// Every file being fetched or that failed in this run, by folder and name:
// a second article showing the same medium waits for the first one's fetch
// instead of starting its own.
struct Media_store {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Fetched>> by_file;
};

Media_store& media_store() {
  static Media_store* s = new Media_store;  // left alive: tasks may run while statics die
  return *s;
}

std::string describe(const Streamed& got) {
  if (got.too_long) return fmt::format("文件超过 {} GiB 的上限，已跳过", kMaxMediumBytes >> 30);
  if (got.received && got.status / 100 != 2)
    return got.status == 403 ? "服务器答复状态 403（地址已过期或无权访问）" : fmt::format("服务器答复状态 {}", got.status);
  if (got.received) return fmt::format("未完整接收（已收到 {} 字节）：{}", got.bytes, got.error);
  return got.error;
}

// What a body that is no medium looks like, by its first bytes, for the
// user; the bytes themselves are not shown (an error answer may echo the
// signed address).
std::string what_starts(std::string_view start) {
  std::string_view s = start;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  while (!s.empty() && Is_space(s.front())) s.remove_prefix(1);
  if (start.empty()) return "空内容";
  if (!s.empty() && s.front() == '<') return "一个网页（HTML）";
  if (!s.empty() && (s.front() == '{' || s.front() == '[')) return "JSON 文本";
  if (Medium_start_is_sound(start, Medium_kind::Video)) return "一个视频文件";
  if (Medium_start_is_sound(start, Medium_kind::Voice)) return "一个音频文件";
  std::string hex;
  for (std::size_t k = 0; k < std::min<std::size_t>(start.size(), 8); ++k)
    hex += fmt::format("{}{:02x}", k ? " " : "", static_cast<unsigned char>(start[k]));
  return fmt::format("开头为 {} 的其他内容", hex);
}

// Streams the medium into its file; empty on success, else why not. What
// cannot be the medium (by its first bytes or its type) and what arrived
// short of its length leave no file.
std::string fetch_into(const std::string& url, const std::string& path, Medium_kind kind, Client& client) {
  // A full disk or Ctrl+C stops the run: no more media are asked for.
  if (Disk_full()) return "磁盘已满";
  if (Interrupted()) return "已中断";
  Whole_file file(path);
  if (std::string why = file.Open(); !why.empty()) {
    Stopped_by_full_disk(why);  // said once at the run's end
    return fmt::format("无法写入 {}：{}", path, why);
  }
  Request request = Make_media_request(url);
  request.max_body = kMaxMediumBytes;
  std::string start;  // the first bytes, until they are enough to judge
  bool judged = false;
  std::string refused;
  const auto not_medium = [&] {
    return fmt::format("收到的内容不是{}文件，而是{}", kind == Medium_kind::Video ? "视频" : "音频",
                       what_starts(start));
  };
  const Streamed got = Fetch_to(client, request, [&](std::string_view piece) -> std::string {
    if (!judged) {
      start.append(piece.substr(0, kMediumSniffBytes - std::min(start.size(), kMediumSniffBytes)));
      if (start.size() >= kMediumSniffBytes) {
        if (!Medium_start_is_sound(start, kind)) return refused = not_medium();
        judged = true;
      }
    }
    return file.Write(piece);
  });
  // Its type, when it names what came, says it best.
  const std::string type_problem = Medium_type_problem(got.content_type);
  if (!refused.empty()) return type_problem.empty() ? refused : type_problem;
  if (!got.ok) {
    Stopped_by_full_disk(got.error);
    return describe(got);
  }
  if (!type_problem.empty()) return type_problem;
  if (!judged && !Medium_start_is_sound(start, kind)) return not_medium();
  if (std::string why = file.Commit(/*sync_folder=*/false); !why.empty()) {
    Stopped_by_full_disk(why);
    return fmt::format("保存 {} 失败：{}", path, why);
  }
  return {};
}

std::string store_medium(const std::string& url, const std::string& folder, const std::string& name, Medium_kind kind,
                         Client& client) {
  Media_store& s = media_store();
  const std::string key = folder + name;
  std::shared_ptr<Fetched> entry;
  {
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.by_file.try_emplace(key);
    if (!fresh) {
      entry = it->second;
      s.cv.wait(lock, [&] { return entry->done; });
      if (entry->error.empty()) return {};
      // Failed for the article before: this one's address may be good.
      it = s.by_file.find(key);
      if (it != s.by_file.end() && it->second == entry) s.by_file.erase(it);
      return store_medium(url, folder, name, kind, client);
    }
    it->second = entry = std::make_shared<Fetched>();
  }
  // Stored by an earlier run into the same folder; a file there that is no
  // medium (an error page kept by an older version) is fetched again.
  std::string error;
  if (!Medium_file_is_sound(folder + name, kind)) {
    error = fetch_into(url, folder + name, kind, client);
    // What is there is not the medium either: a page must not play it.
    if (!error.empty() && File_exists(folder + name)) Remove_file(folder + name);
  }
  {
    std::lock_guard lock(s.mu);
    entry->error = error;
    entry->done = true;
    if (error.empty()) s.by_file.erase(key);
  }
  s.cv.notify_all();
  // Once stored, the file itself says so.
  return error;
}

std::string medium_name(const Page_medium& m) {
  if (m.kind == Medium_kind::Video) return "视频 " + m.id;
  return m.name.empty() ? "语音 " + m.id : fmt::format("语音“{}”（{}）", m.name, m.id);
}

}  // namespace

Media_result Media_step(std::string page, const Article& article, const MainConf& conf, Client& client,
                        bool fetch) {
  Media_result out;
  const std::vector<Page_medium> media = Find_media(page);
  if (media.empty()) {
    out.page = std::move(page);
    return out;
  }
  const std::string folder = Media_folder(conf.Path);
  const std::string folder_problem = fetch ? Make_folder(folder.substr(0, folder.size() - 1)) : std::string();
  std::map<std::size_t, Local_medium> local;
  std::string missing;
  for (std::size_t k = 0; k < media.size(); ++k) {
    const Page_medium& m = media[k];
    std::string error;
    std::string url = m.url;
    // Asked for over https, as the page's images are.
    if (Starts_with_nocase(url, "http://")) url = "https://" + url.substr(7);
    const std::string name = url.empty() ? std::string() : Medium_key(url) + std::string(Medium_extension(m.kind));
    if (!fetch) {
      if (url.empty() || !Medium_file_is_sound(folder + name, m.kind)) continue;
    } else if (url.empty()) {
      error = "页面中没有它的文件地址";
    } else if (!folder_problem.empty()) {
      error = fmt::format("无法创建文件夹 {}：{}", folder, folder_problem);
    } else {
      error = store_medium(url, folder, name, m.kind, client);
    }
    if (!error.empty()) {
      ++out.missing;
      missing += fmt::format("{}{}（{}）", missing.empty() ? "" : "；", medium_name(m), error);
      local[k].missing = true;
      continue;
    }
    Local_medium player;
    player.poster = m.poster;
    if (!conf.Images && !m.poster.empty()) {
      // Shown from the images folder when an earlier -img run stored it.
      if (std::string stored = Stored_image(m.poster, conf); !stored.empty()) player.poster = stored;
    } else if (conf.Images && !m.poster.empty()) {
      // A poster that cannot be stored stays at its remote address, as a
      // missing image does.
      std::string poster_error;
      if (std::string stored = Store_image(m.poster, conf, poster_error); !stored.empty()) {
        player.poster = stored;
      } else {
        ++out.missing;
        missing += fmt::format("{}{}的封面图片 {}（{}）", missing.empty() ? "" : "；", medium_name(m), m.poster,
                               poster_error);
      }
    }
    player.src = std::string(kMediaFolderName) + "/" + name;
    local[k] = player;
    const bool listed = std::any_of(out.stored.begin(), out.stored.end(),
                                    [&](const Stored_medium& s) { return s.File == player.src; });
    if (!listed) out.stored.push_back({player.src, m.kind == Medium_kind::Video ? "video" : "voice", m.id});
  }
  // The media's names reach the disk before the page that plays them.
  if (out.stored.size() > 0) Sync_folder(folder);
  // After Ctrl+C or a full disk the article is dropped; the run's end says so once.
  if (out.missing > 0 && !Interrupted() && !Disk_full())
    Report_loss(fmt::format("文章《{}》缺少 {} 个视频或语音，页面中保留其原来的占位：{}。下次加上 -u 运行会重新获取页面和缺少的文件",
                            article.Name, out.missing, missing));
  out.page = Repoint_media(page, media, local);
  return out;
}
