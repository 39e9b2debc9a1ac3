#include "net/transfer.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "net/buffers.hpp"
#include "net/gunzip.hpp"
#include "net/proxy.hpp"

namespace {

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

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Interrupted() ? 1 : 0; }

// A body over the limit is refused whole: nothing of it is kept.
void refuse_body(Response& resp) {
  resp.too_long = true;
  resp.complete = false;
  std::string().swap(resp.body);
}

}  // namespace

void Ready_curl() { shared(); }

// Readies the handle for the request: every option of the transfer, set
// afresh.
void Begin_attempt(CURL* h, const Request& request, Attempt& a) {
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

// Reads the outcome of a finished transfer into a.resp; `transient` says
// whether a failed transfer may pass on another attempt.
void End_attempt(CURL* h, CURLcode rc, Attempt& a, bool& transient) {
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
    const Gunzip g = gzipped ? Gunzip_whole(resp.body, resp.error, a.max_body) : Gunzip::Whole;
    resp.complete = g == Gunzip::Whole;
    transient = g == Gunzip::Cut;  // a compressed body cut short may come whole next time
    if (g == Gunzip::Too_long) refuse_body(resp);
    return;
  }
  transient = transient_transport(rc);
  if (gzipped) {
    std::string ignored;
    Gunzip_whole(resp.body, ignored, a.max_body);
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
Response No_client() {
  Response resp;
  resp.error = "无法初始化网络客户端";
  return resp;
}
