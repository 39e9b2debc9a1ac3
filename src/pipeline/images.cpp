#include "pipeline/images.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_names.hpp"
#include "page/html_tags.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "net/multiplexer.hpp"
#include "net/platform_requests.hpp"
#include "base/text.hpp"

namespace {

struct Stored {
  bool done = false;
  std::string file;   ///< file name in the images folder; empty on failure
  std::string error;  ///< why it is missing
};

// Every address met in this run, so each is fetched once however many
// articles show it; a second article asking for an address being fetched
// waits for that fetch instead of starting its own. Once stored, an address
// is known by its file in `found` alone, so what the run keeps per image is
// its file name, not its address.
struct Store {
  std::mutex mu;
  std::condition_variable cv;
  // Addresses being fetched, and those that failed. Key: folder + '\n' +
  // address.
  std::map<std::string, std::shared_ptr<Stored>> by_url;
  // Every image request of the run goes through one loop: a fixed bound
  // in flight, and an HTTP/2 image host's connection shared by all.
  Multiplexer requests{kImageRequestsInFlight};
  // Files in each images folder: listed when the run first uses it (one
  // listing instead of a look-up per image and extension), then every file
  // this run stores there.
  std::map<std::string, std::set<std::string>> found;
};

Store& store() {
  static Store* s = new Store;  // left alive: tasks may run while statics die
  return *s;
}

// The file an image is stored under in the folder, if any: by an earlier
// run, or by this one.
std::string stored_file(const std::string& url, const std::string& folder) {
  const std::string key = Image_key(url);
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto [it, fresh] = s.found.try_emplace(folder);
  if (fresh) {
    for (std::string& name : Files_in_folder(folder)) it->second.insert(std::move(name));
  }
  for (std::string_view ext : Image_extensions())
    if (it->second.count(key + std::string(ext))) return key + std::string(ext);
  return {};
}

Stored fetch_and_save(const std::string& url, const std::string& folder) {
  Stored result;
  const std::string key = Image_key(url);
  Store& s = store();
  result.file = stored_file(url, folder);
  if (!result.file.empty()) return result;
  // A full disk stops the run: no more images are asked for.
  if (Disk_full() || Interrupted()) {
    result.error = Disk_full() ? "磁盘已满" : "已中断";
    return result;
  }
  Request request = Make_image_request(url);
  request.max_body = kMaxImageBytes;
  Response response = s.requests.Fetch(request);
  if (!response.received) {
    result.error = response.error;
  } else if (response.status / 100 != 2) {
    result.error = fmt::format("服务器答复状态 {}", response.status);
  } else if (!response.complete) {
    result.error = "未完整接收：" + response.error;
  } else {
    const auto types = response.header_values("Content-Type");
    const std::string type = types.empty() ? std::string() : types.back();
    const std::string_view ext = Image_extension(type);
    if (ext.empty()) {
      result.error = fmt::format("不是图片（内容类型“{}”）", type);
    } else {
      const std::string file = key + std::string(ext);
      if (std::string why = Save_whole_file(folder + file, response.body, /*sync_folder=*/false); !why.empty()) {
        Stopped_by_full_disk(why);  // said once at the run's end
        result.error = fmt::format("保存 {} 失败：{}", folder + file, why);
      }
      else
        result.file = file;
    }
  }
  return result;
}

Stored resolve(const std::string& url, const std::string& folder) {
  Store& s = store();
  const std::string key = folder + '\n' + url;
  std::shared_ptr<Stored> entry;
  {
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.by_url.try_emplace(key);
    if (!fresh) {
      entry = it->second;  // kept alive here should the fetch's end erase it
      s.cv.wait(lock, [&] { return entry->done; });
      return *entry;
    }
    it->second = entry = std::make_shared<Stored>();
  }
  Stored result = fetch_and_save(url, folder);
  result.done = true;
  {
    std::lock_guard lock(s.mu);
    *entry = result;
    if (!result.file.empty()) {
      s.found[folder].insert(result.file);
      s.by_url.erase(key);
    }
  }
  s.cv.notify_all();
  return result;
}

// Threads per article that hand its images to the loop and wait: enough to
// keep the run-wide bound busy with a few articles, few enough that ten
// articles do not make a crowd of threads.
constexpr std::size_t kWorkersPerArticle = 8;

// Threads kept for the whole run to work beside an article's own: starting
// and ending seven threads for every article cost more than saving a small
// image does. The pool grows to the most helpers ever asked for at once.
class Helper_pool {
 public:
  // Runs `work` on `extra` pool threads while the caller runs it too, and
  // returns once every call has returned.
  void Run(std::size_t extra, const std::function<void()>& work) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::size_t left = extra;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < extra; ++i)
        jobs_.emplace_back([&] {
          work();
          std::lock_guard done(done_mu);
          if (--left == 0) done_cv.notify_one();
        });
      for (std::size_t n = jobs_.size(); n > idle_ + started_; --n) {
        std::thread([this] { serve(); }).detach();
        ++started_;
      }
    }
    for (std::size_t i = 0; i < extra; ++i) wake_.notify_one();
    work();
    std::unique_lock done(done_mu);
    done_cv.wait(done, [&] { return left == 0; });
  }

  // One pool for the run. Never destroyed: its threads wait on it until the
  // process ends.
  static Helper_pool& Shared() {
    static Helper_pool* pool = new Helper_pool;
    return *pool;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    --started_;
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t started_ = 0;  // threads started that have not yet begun to wait
};

}  // namespace

Image_result Image_step(std::string page, const Article& article, const MainConf& conf, bool fetch) {
  const std::vector<ImageRef> refs = Find_image_refs(page);
  if (refs.empty()) return {std::move(page), 0, {}};
  std::vector<std::string> urls;
  for (const ImageRef& ref : refs)
    if (std::find(urls.begin(), urls.end(), ref.url) == urls.end()) urls.push_back(ref.url);

  const std::string folder = Images_folder(conf.Path);
  std::vector<Stored> results(urls.size());
  if (!fetch) {
    std::map<std::string, std::string> local;
    std::vector<std::string> files;
    for (const std::string& url : urls) {
      const std::string file = stored_file(url, folder);
      if (file.empty()) continue;
      local[url] = std::string(kImagesFolderName) + "/" + file;
      files.push_back(local[url]);
    }
    return {Repoint_images(page, refs, local), 0, std::move(files)};
  }
  if (std::string why = Make_folder(folder.substr(0, folder.size() - 1)); !why.empty()) {
    for (Stored& r : results) r.error = fmt::format("无法创建图片文件夹 {}：{}", folder, why);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < urls.size();) results[k] = resolve(urls[k], folder);
    };
    Helper_pool::Shared().Run(std::min(urls.size(), kWorkersPerArticle) - 1, work);
    // The images' names reach the disk before the page that shows them.
    Sync_folder(folder);
  }

  std::map<std::string, std::string> local;
  std::vector<std::string> files;
  std::string missing;
  std::size_t missing_count = 0;
  for (std::size_t k = 0; k < urls.size(); ++k) {
    if (!results[k].file.empty()) {
      local[urls[k]] = std::string(kImagesFolderName) + "/" + results[k].file;
      files.push_back(local[urls[k]]);
      continue;
    }
    ++missing_count;
    missing += fmt::format("{}{}（{}）", missing.empty() ? "" : "；", urls[k], results[k].error);
  }
  // After Ctrl+C or a full disk the article is dropped; the run's end says so once.
  if (missing_count > 0 && !Interrupted() && !Disk_full())
    Report_loss(fmt::format("文章《{}》缺少 {} 张图片，页面中保留其网络地址：{}", article.Name,
                            missing_count, missing));
  return {Repoint_images(page, refs, local), missing_count, std::move(files)};
}

std::string Store_image(const std::string& url, const MainConf& conf, std::string& error) {
  const std::string folder = Images_folder(conf.Path);
  if (std::string why = Make_folder(folder.substr(0, folder.size() - 1)); !why.empty()) {
    error = fmt::format("无法创建图片文件夹 {}：{}", folder, why);
    return {};
  }
  const Stored stored = resolve(url, folder);
  if (stored.file.empty()) {
    error = stored.error;
    return {};
  }
  Sync_folder(folder);
  return std::string(kImagesFolderName) + "/" + stored.file;
}

std::string Stored_image(const std::string& url, const MainConf& conf) {
  const std::string file = stored_file(url, Images_folder(conf.Path));
  return file.empty() ? file : std::string(kImagesFolderName) + "/" + file;
}
