// How the cost of finding a page's media and of reading an album page grows
// with the page: each shape at 1 MiB and at 4 MiB in the same run (or at
// BENCH_GROWTH_MIB and four times that), and the
// ratio of their times (4 for linear work, 16 for quadratic), the hostile
// shapes a page may take beside a normal article's. For the album page
// reader also the peak heap it holds over the page's size, counted by this
// program's allocator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "sources/album.hpp"
#include "page/page_media.hpp"

// ---- Heap in use, and its peak --------------------------------------------

namespace {
std::atomic<std::size_t> heap_now{0}, heap_peak{0};

void* counted(std::size_t n) {
  // Each block carries its size before it, so a plain delete knows it.
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  const std::size_t now = heap_now.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return reinterpret_cast<char*>(p) + 16;
}

void uncounted(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  heap_now.fetch_sub(*p, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// The smaller size in MiB (BENCH_GROWTH_MIB, 1 unless set); the larger is
// four times it.
std::size_t small_size() {
  const char* v = std::getenv("BENCH_GROWTH_MIB");
  const long n = v ? std::strtol(v, nullptr, 10) : 1;
  return std::size_t(n > 0 ? n : 1) * kMiB;
}

std::string repeated(const std::string& head, const std::string& unit, const std::string& tail, std::size_t size) {
  std::string out = head;
  while (out.size() + tail.size() < size) out += unit;
  return out + tail;
}

// The shapes, by name: a page of about `size` bytes.
using Shape = std::function<std::string(std::size_t)>;

const std::pair<const char*, Shape> kPageShapes[] = {
    {"article", [](std::size_t n) {
       // A normal article: text, a closed video placeholder and its list now and then.
       return repeated("<html><body><div id=\"js_content\">",
                       "<p>正文段落，带一些文字和样式。</p><section style=\"margin:0\"><span>小节</span></section>"
                       "<span class=\"js_video_placeholder\" data-mpvid=\"wxv_7\"><span>视频</span></span>"
                       "<script>var videoPageInfos = [{ video_id: 'wxv_7', mp_video_trans_info: [{ url: "
                       "('http://mpvideo.qpic.cn/v.f10002.mp4?dis_k=a\\x26amp;dis_t=1'), video_quality_wording: "
                       "\"超清\" }] }];</script>\n",
                       "</div></body></html>", n);
     }},
    {"empty_lists", [](std::size_t n) { return repeated("<script>", "mp_video_trans_info: [],\n", "</script>", n); }},
    {"unclosed_iframes", [](std::size_t n) { return repeated("", "<iframe data-mpvid=\"wxv_1\">", "", n); }},
    {"unclosed_spans_one_end", [](std::size_t n) { return repeated("", "<span data-mpvid=\"wxv_1\">", "</span>", n); }},
    {"distinct_unclosed_names", [](std::size_t n) {
       std::string out;
       for (std::size_t k = 0; out.size() < n; ++k) out += "<x" + std::to_string(k) + " data-mpvid=\"wxv_1\">";
       return out;
     }},
    {"post_lists", [](std::size_t n) {
       return repeated("<div id=\"js_content\"></div><script>",
                       "window.__mpVideoTransInfo=[{url:'https://mpvideo.qpic.cn/v.mp4'}];\n", "</script>", n);
     }},
    {"lists_naming_other_videos", [](std::size_t n) {
       // Many videos without lists, many lists naming none of them.
       return repeated("<div id=\"js_content\">", "<span data-mpvid=\"wxv_1\"></span>", "</div>", n / 2) +
              repeated("<script>", "{video_id:'wxv_2',mp_video_trans_info:[{url:'http://h/v'}]},", "</script>", n / 2);
     }},
};

double best_ms(const std::function<void()>& work) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_FindMediaGrowth(benchmark::State& state, const Shape& shape) {
  const std::string small = shape(small_size()), large = shape(4 * small_size());
  double a = 0, b = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    a = best_ms([&] { found = Find_media(small).size(); });
    b = best_ms([&] { benchmark::DoNotOptimize(Find_media(large)); });
  }
  state.counters["small_ms"] = a;
  state.counters["large_ms"] = b;
  state.counters["ratio"] = b / a;
  state.counters["media_small"] = double(found);
}

std::string album_page(std::size_t size, bool deep) {
  const std::string item =
      R"({"title":"合集中的一篇文章，标题不短","url":"http://mp.weixin.qq.com/s?__biz=MzA5&amp;mid=2247506207&amp;idx=1&amp;sn=abcdef",)"
      R"("msgid":"2247506207","itemidx":"1","create_time":"1700000000","cover_img_1_1":"https://mmbiz.qpic.cn/x/0?wx_fmt=jpeg",)"
      R"("pos_num":3,"is_pay_subscribe":0,"tags":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})";
  std::string head = R"({"base_resp":{"ret":0},"getalbum_resp":{"base_info":{"title":"合集","article_count":"100"},)";
  if (deep) head += R"("extra":)" + std::string(size / 4, '[') + std::string(size / 4, ']') + ",";
  head += R"("continue_flag":"1","article_list":[)";
  std::string out = head + item;
  while (out.size() + 4 < size) out += "," + item;
  return out + "]}}";
}

void BM_AlbumPageGrowth(benchmark::State& state, bool deep) {
  const std::string small = album_page(small_size(), deep), large = album_page(4 * small_size(), deep);
  double a = 0, b = 0, peak_small = 0, peak_large = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    a = best_ms([&] { items = Decode_album_page(small).items.size(); });
    b = best_ms([&] { benchmark::DoNotOptimize(Decode_album_page(large)); });
    for (const auto& [page, peak] : {std::pair{&small, &peak_small}, std::pair{&large, &peak_large}}) {
      const std::size_t base = heap_now.load();
      heap_peak.store(base);
      benchmark::DoNotOptimize(Decode_album_page(*page));
      *peak = double(heap_peak.load() - base) / double(page->size());
    }
  }
  state.counters["small_ms"] = a;
  state.counters["large_ms"] = b;
  state.counters["ratio"] = b / a;
  state.counters["heap/page_small"] = peak_small;
  state.counters["heap/page_large"] = peak_large;
  state.counters["items_small"] = double(items);
}

const bool registered = [] {
  for (const auto& [name, shape] : kPageShapes)
    benchmark::RegisterBenchmark((std::string("BM_FindMediaGrowth/") + name).c_str(),
                                 [shape = shape](benchmark::State& s) { BM_FindMediaGrowth(s, shape); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AlbumPageGrowth/articles", [](benchmark::State& s) { BM_AlbumPageGrowth(s, false); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AlbumPageGrowth/deep_extra_member",
                               [](benchmark::State& s) { BM_AlbumPageGrowth(s, true); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
