#include "net/request_profile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <zlib.h>

#include <fmt/format.h>

#include "base/os.hpp"
#include "net/proxy.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace {

constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.9";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/38.0.2171.95 Safari/537.36 MicroMessenger/6.5.2.501 NetType/WIFI "
    "WindowsWechat QBCore/3.43.884.400 QQBrowser/9.0.2524.400";

// The process-wide connection cache, DNS cache and TLS sessions that every
// client uses, so connections are reused across clients and download tasks.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Left alive until exit: download threads may still hold handles while
  // static destructors run after an early return from main.

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Page buffers kept for the next page, and the smallest and largest kept:
// as many as there are downloads, none for small answers or huge pages.
constexpr std::size_t kSpareBuffers = 10;
constexpr std::size_t kSmallestSpare = 256 << 10;
constexpr std::size_t kLargestSpare = std::size_t(8) << 20;
std::mutex spare_mu;
std::vector<std::string>& spare_buffers() {
  static auto* spares = new std::vector<std::string>;  // left alive: threads may give back after exit starts
  return *spares;
}

// Room left after a page's body for what its rewrites add (the comment
// block, a few attributes), so they fit without moving the page.
constexpr std::size_t kBodySlack = 64 << 10;

// Where the body goes: with the announced length known at the first bytes,
// the buffer is sized once instead of growing and copying as it fills.
struct BodySink {
  std::string* body;
  const Response* response;
  CURL* easy;
  std::size_t max_body = 0;
  bool sized = false;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && length <= (curl_off_t(1) << 28) &&
        (sink->max_body == 0 || curl_off_t(sink->max_body) >= length)) {  // a wild length only grows as data comes
      // A page that arrives as it is keeps its buffer to the end, with room
      // for what the rewrites add; a compressed one is decoded into another.
      const bool page_sized = std::size_t(length) >= kSmallestSpare && !sink->response->gzipped();
      if (page_sized) {
        if (sink->body->capacity() < kSmallestSpare) *sink->body = Take_buffer(std::size_t(length) + kBodySlack);
        Make_room(*sink->body, std::size_t(length) + kBodySlack);
      } else {
        sink->body->reserve(std::size_t(length));
      }
    }
  }
  if (sink->max_body != 0 && sink->body->size() + size * n > sink->max_body) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response in the chain: only the last one's fields count.
    // (A proxy's CONNECT answer never gets here: it is suppressed.)
    resp->headers.clear();
    resp->received = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string_view value = Trim_blanks(line.substr(colon + 1));
  resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

enum class Gunzip { Whole, Cut, Too_long };

// The size a whole gzip member says its content has: its last four bytes,
// little-endian (modulo 4 GiB). Only a guess: the body may be cut short or
// hold more than one member.
std::size_t gzip_stated_size(std::string_view body) {
  if (body.size() < 18) return 0;  // smaller than a header and a trailer
  const auto* p = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
  return std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 24;
}

// libcurl accepts a gzip body whose stream stops short as long as the
// transfer itself completed, so gzip is decoded here, where the end of the
// stream can be checked, and where the decoded size is held to `max` (0:
// no limit) as it grows, so a small body that unpacks to gigabytes is
// refused before it fills the memory. `body` then holds what could be
// decoded, up to the limit.
//
// The content is decoded straight into its buffer, sized from the size the
// trailer states with room for the page's later rewrites, so a page is
// neither copied nor grown on the way.
Gunzip gunzip_whole(std::string& body, std::string& error, std::size_t max) {
  if (body.empty()) return Gunzip::Whole;  // a labelled answer without a body
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    error = "无法解压页面";
    return Gunzip::Cut;
  }
  // One byte past the limit tells a body over it from one just at it.
  const std::size_t cap = max != 0 ? max + 1 : std::numeric_limits<std::size_t>::max();
  std::size_t size = gzip_stated_size(body);
  if (size == 0 || size / 64 > body.size()) size = body.size() * 4;  // no trailer, or a wild one
  // Written up to the stated size and a byte (the end of the stream then
  // arrives with room to spare); only reserved beyond, for the rewrites.
  const std::size_t room = std::min(size + kBodySlack, cap);
  size = std::min(size + 1, cap);
  std::string out = room >= kSmallestSpare ? Take_buffer(room) : std::string();
  Make_room(out, room);
  out.resize(size);
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  int rc = Z_OK;
  bool too_long = false;
  for (std::size_t in_left = body.size(); rc == Z_OK;) {
    if (produced == out.size()) {
      if (out.size() == cap) {
        too_long = true;
        break;
      }
      out.resize(std::min(out.size() * 2, cap));
    }
    // zlib counts in 32 bits: feed it at most 1 GiB at a time either way.
    const uInt in_now = uInt(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_room = uInt(std::min<std::size_t>(out.size() - produced, 1u << 30));
    zs.avail_in = in_now;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = out_room;
    rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_now - zs.avail_in;
    produced += out_room - zs.avail_out;
    if (rc == Z_BUF_ERROR && in_left == 0) break;  // the input ended mid-stream
    if (rc == Z_BUF_ERROR) rc = Z_OK;              // only the output was full
  }
  Gunzip result = rc == Z_STREAM_END ? Gunzip::Whole : Gunzip::Cut;
  if (too_long) {
    result = Gunzip::Too_long;
    error = fmt::format("解压后内容超过 {} 字节的上限", max);
  } else if (result == Gunzip::Cut) {
    error = zs.msg ? std::string("gzip数据有误：") + zs.msg : "gzip数据不完整";
  }
  inflateEnd(&zs);
  out.resize(std::min(produced, max != 0 ? max : produced));
  Give_back_buffer(std::exchange(body, std::move(out)));
  return result;
}

// A pause of `base` spread at random by a quarter either way, so that the
// ten downloads that met one failure do not all come back in step.
std::chrono::milliseconds spread(std::chrono::milliseconds base) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.75, 1.25);
  return std::chrono::milliseconds(static_cast<long long>(double(base.count()) * factor(rng)));
}

}  // namespace

struct Client::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Client::Client() : handle(std::make_unique<Handle>()) {
  handle->easy = curl_easy_init();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string Take_buffer(std::size_t want) {
  std::lock_guard lock(spare_mu);
  std::vector<std::string>& spares = spare_buffers();
  if (spares.empty()) return {};
  // The smallest that holds `want`, else the largest.
  const auto better = [want](const std::string& a, const std::string& b) {
    const bool a_fits = a.capacity() >= want, b_fits = b.capacity() >= want;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a.capacity() < b.capacity() : a.capacity() > b.capacity();
  };
  const auto pick = std::min_element(spares.begin(), spares.end(), better);
  std::string buffer = std::move(*pick);
  spares.erase(pick);
  buffer.clear();
  return buffer;
}

void Make_room(std::string& buffer, std::size_t want) {
  // An eighth more: the next page, a little longer, then fits as well.
  if (buffer.capacity() < want) buffer.reserve(want + want / 8);
}

void Give_back_buffer(std::string buffer) {
  if (buffer.capacity() < kSmallestSpare || buffer.capacity() > kLargestSpare) return;
  std::lock_guard lock(spare_mu);
  std::vector<std::string>& spares = spare_buffers();
  if (spares.size() < kSpareBuffers) {
    spares.push_back(std::move(buffer));
    return;
  }
  // Keep the larger ones: a small buffer would only grow again.
  auto smallest = std::min_element(spares.begin(), spares.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
}

bool Response::gzipped() const {
  const auto encoding = header_values("Content-Encoding");
  return !encoding.empty() && Equals_nocase(encoding.back(), "gzip");
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (Equals_nocase(k, name)) out.push_back(v);
  return out;
}

Request Make_profile_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.max_body = kMaxPageBytes;
  r.headers = {
      "Authority: " + Platform_host(),
      "Scheme: https",
      std::string("Accept: ") + kAccept,
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}

Request Make_image_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.headers = {
      std::string("Accept: ") + kAccept,
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}

Request Make_media_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.headers = {
      "Accept: */*",
      "Referer: https://mp.weixin.qq.com/",
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}

namespace {

// Transport failures that another attempt may not meet: the connection was
// refused, reset or timed out, or the body stopped short. Certificate
// errors, bad addresses and redirect loops fail the same way every time.
bool transient_transport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// One attempt's state: where libcurl writes while the transfer runs, so it
// stays in one place from begin_attempt to end_attempt.
struct Attempt {
  Response resp;
  BodySink sink{};
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::size_t max_body = 0;
};

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Interrupted() ? 1 : 0; }

// Readies the handle for the request: every option of the transfer, set
// afresh.
void begin_attempt(CURL* h, const Request& request, Attempt& a) {
  Shared& sh = shared();
  curl_easy_reset(h);
  for (const auto& line : request.headers) a.list = curl_slist_append(a.list, line.c_str());

  curl_easy_setopt(h, CURLOPT_SHARE, sh.share);
  // The shared cache keeps at most this many idle connections (the default
  // of 5 is less than the ten downloads, which would close each connection
  // right after its use).
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, a.list);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded below
  // A proxy's answer to CONNECT is not the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Ten requests in one chain at most: the first and nine redirects.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  // No overall limit, but a dead server must not hold a slot forever.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Ca_bundle().empty()) {
    // Only the named bundle is trusted, not the system's folder beside it.
    curl_easy_setopt(h, CURLOPT_CAINFO, Ca_bundle().c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (Use_system_roots()) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  }
  if (const Curl_proxy& proxy = Process_proxy(); !proxy.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.errbuf);
  // Ctrl+C aborts the transfers under way (libcurl calls this at least
  // once a second, also while waiting): the run then ends at once.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  a.max_body = request.max_body;
  a.sink = BodySink{&a.resp.body, &a.resp, h, request.max_body};
  if (request.max_body != 0)  // refused at once when the length is announced
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.resp);
}

// A body over the limit is refused whole: nothing of it is kept.
void refuse_body(Response& resp) {
  resp.too_long = true;
  resp.complete = false;
  std::string().swap(resp.body);
}

// Reads the outcome of a finished transfer into a.resp; `transient` says
// whether a failed transfer may pass on another attempt.
void end_attempt(CURL* h, CURLcode rc, Attempt& a, bool& transient) {
  transient = false;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(a.list);
  a.list = nullptr;

  Response& resp = a.resp;
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) resp.status = status;
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
    resp.retry_after = std::chrono::seconds(retry_after);
  const bool gzipped = resp.gzipped();
  if (rc == CURLE_OK) {
    const Gunzip g = gzipped ? gunzip_whole(resp.body, resp.error, a.max_body) : Gunzip::Whole;
    resp.complete = g == Gunzip::Whole;
    transient = g == Gunzip::Cut;  // a compressed body cut short may come whole next time
    if (g == Gunzip::Too_long) refuse_body(resp);
    return;
  }
  transient = transient_transport(rc);
  if (gzipped) {
    std::string ignored;
    gunzip_whole(resp.body, ignored, a.max_body);
  }
  resp.error = a.errbuf[0] ? std::string(a.errbuf) : std::string(curl_easy_strerror(rc));
  if (a.sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    resp.error = fmt::format("内容超过 {} 字节的上限", a.max_body);
    refuse_body(resp);
  }
  while (!resp.error.empty() && resp.error.back() == '\n') resp.error.pop_back();
  // A chain that broke while following a redirect never reached its page.
  if (resp.received && resp.status / 100 == 3 && !resp.header_values("Location").empty())
    resp.received = false;
  if (!resp.received) {
    resp.headers.clear();
    resp.body.clear();
  }
}

// The answer of a client whose handle could not be made.
Response no_client() {
  Response resp;
  resp.error = "无法初始化网络客户端";
  return resp;
}

Response fetch_once(Client& client, const Request& request, bool& transient) {
  transient = false;
  CURL* h = client.handle->easy;
  if (!h) return no_client();
  Attempt a;
  begin_attempt(h, request, a);
  const CURLcode rc = curl_easy_perform(h);
  end_attempt(h, rc, a, transient);
  return std::move(a.resp);
}

// The retry rule of Fetch around one way of sending a single attempt.
template <class Once>
Response with_retries(const Once& once) {
  std::chrono::milliseconds pause = Retry_delay();
  for (int attempt = 1;; ++attempt) {
    bool transient = false;
    Response resp = once(transient);
    if (attempt == kMaxAttempts || Interrupted() || !Worth_retrying(resp, transient)) return resp;
    const auto asked = resp.received ? Retry_after(resp) : std::nullopt;
    if (!Sleep_unless_interrupted(asked ? std::chrono::milliseconds(*asked) : spread(pause))) return resp;
    pause *= 2;
  }
}

}  // namespace

std::optional<std::chrono::seconds> Retry_after(const Response& response) {
  if (!response.retry_after) return std::nullopt;
  return std::min(*response.retry_after, std::chrono::seconds(kMaxRetryAfter));
}

bool Worth_retrying(const Response& response, bool transport_transient) {
  if (!response.received || !response.complete) return transport_transient;
  return response.status == 429 || response.status / 100 == 5;
}

Response Fetch(Client& client, const Request& request) {
  return with_retries([&](bool& transient) { return fetch_once(client, request, transient); });
}

// ---- Streamed bodies -----------------------------------------------------------

bool Read_content_range(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::int64_t& total) {
  value = Trim_blanks(value);
  if (!Starts_with_nocase(value, "bytes")) return false;
  value = Trim_blanks(value.substr(5));
  auto number = [&](std::uint64_t& out) {
    std::size_t i = 0;
    out = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      if (out > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
      out = out * 10 + std::uint64_t(value[i++] - '0');
    }
    value.remove_prefix(i);
    return i > 0;
  };
  if (!number(first) || value.empty() || value[0] != '-') return false;
  value.remove_prefix(1);
  if (!number(last) || last < first || value.empty() || value[0] != '/') return false;
  value.remove_prefix(1);
  if (value == "*") {
    total = -1;
    return true;
  }
  std::uint64_t whole = 0;
  if (!number(whole) || !value.empty() || whole <= last || whole > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return false;
  total = std::int64_t(whole);
  return true;
}

namespace {

// One streamed fetch across its attempts: what went to the writer so far,
// and where the current answer's bytes belong.
struct Stream {
  CURL* easy = nullptr;
  const Body_writer* write = nullptr;
  const Response* answer = nullptr;  // the current attempt's headers
  std::uint64_t max = 0;
  std::uint64_t written = 0;   // bytes handed to the writer, over all attempts
  std::int64_t total = -1;     // the whole body's length once an answer said it
  bool looked = false;         // the current answer's status and range were read
  bool keep = false;           // the current answer's body is the one asked for
  std::uint64_t at = 0;        // where the current answer's next byte belongs
  bool too_long = false;
  std::string problem;         // why the transfer was ended from here
};

// Reads the status and range of the answer at its first body bytes.
void look_at_answer(Stream& st) {
  st.looked = true;
  long status = 0;
  curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &status);
  st.keep = status / 100 == 2;
  if (!st.keep) return;  // an error page: read and dropped
  st.at = 0;
  curl_off_t length = -1;
  if (status == 206) {
    const auto ranges = st.answer->header_values("Content-Range");
    std::uint64_t first = 0, last = 0;
    std::int64_t total = -1;
    if (ranges.empty() || !Read_content_range(ranges.back(), first, last, total)) {
      st.problem = "服务器的分段答复没有可用的 Content-Range";
      return;
    }
    st.at = first;
    if (total >= 0) st.total = total;
  } else if (curl_easy_getinfo(st.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    st.total = length;
  }
  if (st.at > st.written) st.problem = fmt::format("服务器从第 {} 字节续传，而已收到 {} 字节", st.at, st.written);
  else if (st.max != 0 && st.total >= 0 && std::uint64_t(st.total) > st.max) st.too_long = true;
}

size_t on_stream(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Stream*>(user);
  const std::size_t len = size * n;
  if (!st->looked) look_at_answer(*st);
  if (!st->problem.empty() || st->too_long) return 0;
  if (!st->keep) return len;
  std::string_view piece(data, len);
  // What arrived before is not written twice.
  if (st->at < st->written) {
    const std::uint64_t drop = std::min<std::uint64_t>(st->written - st->at, piece.size());
    piece.remove_prefix(std::size_t(drop));
    st->at += drop;
  }
  if (st->max != 0 && st->written + piece.size() > st->max) {
    st->too_long = true;
    return 0;
  }
  if (!piece.empty()) {
    if (std::string why = (*st->write)(piece); !why.empty()) {
      st->problem = std::move(why);
      return 0;
    }
    st->written += piece.size();
    st->at += piece.size();
  }
  return len;
}

// One attempt of a streamed fetch: the whole body, or its rest from where
// the writer stands.
Response stream_once(Client& client, const Request& request, Stream& st, int& resumed, bool& transient) {
  transient = false;
  CURL* h = client.handle->easy;
  if (!h) return no_client();
  Attempt a;
  begin_attempt(h, request, a);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);  // media come as they are
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L << 10);
  // The length check is ours: it counts what an earlier attempt wrote.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(0));
  const std::string range = fmt::format("{}-", st.written);
  if (st.written > 0) {
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    ++resumed;
  }
  st.easy = h;
  st.answer = &a.resp;
  st.looked = false;
  st.keep = false;
  st.problem.clear();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
  end_attempt(h, rc, a, transient);
  Response& resp = a.resp;
  if (st.too_long) {
    resp.too_long = true;
    resp.complete = false;
    resp.error = fmt::format("内容超过 {} 字节的上限", st.max);
    transient = false;
  } else if (!st.problem.empty()) {
    resp.complete = false;
    resp.error = st.problem;
    transient = false;
  } else if (resp.received && resp.status == 416 && st.total >= 0 && st.written == std::uint64_t(st.total)) {
    // Everything had arrived before the cut: nothing is left to send.
    resp.status = 206;
    resp.complete = true;
  }
  return std::move(resp);
}

}  // namespace

Streamed Fetch_to(Client& client, const Request& request, const Body_writer& write) {
  Stream st;
  st.write = &write;
  st.max = request.max_body;
  Streamed out;
  const Response last = with_retries([&](bool& transient) {
    return stream_once(client, request, st, out.resumed, transient);
  });
  out.received = last.received;
  out.status = last.status;
  out.too_long = last.too_long;
  out.bytes = st.written;
  if (const auto types = last.header_values("Content-Type"); !types.empty()) out.content_type = types.back();
  out.ok = last.received && last.complete && last.status / 100 == 2;
  if (out.ok && st.total >= 0 && st.written != std::uint64_t(st.total)) {
    out.ok = false;
    out.error = fmt::format("只收到 {} / {} 字节", st.written, st.total);
  } else if (!out.ok) {
    out.error = !last.received ? last.error
                : last.too_long || !last.complete ? last.error
                                                  : fmt::format("服务器答复状态 {}", last.status);
    if (out.error.empty()) out.error = fmt::format("服务器答复状态 {}", last.status);
  }
  return out;
}

// ---- The multiplexing loop ---------------------------------------------------

struct Multiplexer::Loop {
  // A request handed to the loop, on the stack of the thread that waits
  // for it.
  struct Transfer {
    const Request* request = nullptr;
    Attempt attempt;
    bool transient = false;
    bool done = false;            // guarded by mu
    std::condition_variable woken;  // only its own thread waits on it
  };

  const std::size_t in_flight;
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<Transfer*> waiting;  // guarded by mu
  bool stopping = false;          // guarded by mu
  std::thread thread;

  explicit Loop(int n) : in_flight(std::size_t(std::max(n, 1))) {
    shared();  // curl_global_init before the first multi handle
    multi = curl_multi_init();
    // Requests to one HTTP/2 server share its connection as streams.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    thread = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  Response send(const Request& request, bool& transient) {
    Transfer t;
    t.request = &request;
    {
      std::lock_guard lock(mu);
      waiting.push_back(&t);
    }
    curl_multi_wakeup(multi);
    std::unique_lock lock(mu);
    t.woken.wait(lock, [&] { return t.done; });
    transient = t.transient;
    return std::move(t.attempt.resp);
  }

  void run() {
    std::map<CURL*, Transfer*> active;
    std::vector<CURL*> idle;  // handles kept for their next transfer
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping && active.empty() && waiting.empty()) break;
        while (active.size() < in_flight && !waiting.empty()) {
          Transfer* t = waiting.front();
          waiting.pop_front();
          CURL* h = idle.empty() ? curl_easy_init() : idle.back();
          if (!idle.empty()) idle.pop_back();
          if (!h) {
            t->attempt.resp.error = "无法初始化网络客户端";
            t->done = true;
            t->woken.notify_one();
            continue;
          }
          begin_attempt(h, *t->request, t->attempt);
          // A second request to a host whose first connection is still
          // being made waits to learn whether it can share it.
          curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
          curl_multi_add_handle(multi, h);
          active.emplace(h, t);
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, h);
        auto it = active.find(h);
        Transfer* t = it->second;
        active.erase(it);
        bool transient = false;
        end_attempt(h, rc, t->attempt, transient);
        idle.push_back(h);
        std::lock_guard lock(mu);  // held while notifying: t lives only until its thread sees done
        t->transient = transient;
        t->done = true;
        t->woken.notify_one();
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Multiplexer::Multiplexer(int in_flight) : loop_(std::make_unique<Loop>(in_flight)) {}
Multiplexer::~Multiplexer() = default;

Response Multiplexer::Fetch(const Request& request) {
  return with_retries([&](bool& transient) { return loop_->send(request, transient); });
}
