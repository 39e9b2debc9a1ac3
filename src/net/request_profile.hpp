// The one way every request to the platform is built and sent: a GET with
// the four profile header fields, over libcurl, with one connection cache
// shared by every client of the process, and a second and third attempt
// when a failure may pass. Requests that many threads make side by side
// (images) can instead go through one multiplexing loop.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// A request: the absolute address and its header lines ("Name: value").
struct Request {
  std::string url;
  std::vector<std::string> headers;
  /// Largest body accepted, in bytes, as received and once gzip is undone;
  /// a longer one ends the transfer with the body incomplete. 0 means no
  /// limit.
  std::size_t max_body = 0;
};

/// What came back. `received` is false when no response arrived at all
/// (DNS, connect, TLS, reset before headers, too many redirects); then
/// `error` says why and nothing else may be used. A body cut short is kept
/// with the bytes that arrived, `complete` false and `error` set.
struct Response {
  bool received = false;
  bool complete = false;
  /// The body passed the request's max_body (as received or once gzip was
  /// undone): refused, and nothing of it is kept.
  bool too_long = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  ///< of the last response only
  std::string body;
  std::string error;
  /// What the server's Retry-After asked for (seconds or an HTTP date), as
  /// libcurl reads it; none when absent or zero.
  std::optional<std::chrono::seconds> retry_after;

  /// Whether the body came gzip-compressed (the last Content-Encoding).
  bool gzipped() const;
  /// Every value of a header, by case-insensitive name, in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
};

/// An HTTP client: default settings, no cookie store, shared connections.
/// Not safe to use from two threads at once; make one per site.
struct Client {
  struct Handle;
  std::unique_ptr<Handle> handle;
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
};

/// A buffer for a body of about `want` bytes, empty, with the memory of one
/// given back earlier when there is one. Pages of a megabyte arrive one
/// after another on every download; reusing their buffers keeps the memory
/// a run holds at the pages in use at once instead of what the allocator
/// leaves behind them, and spares each page fresh memory to fault in.
std::string Take_buffer(std::size_t want);
/// Grows a page's buffer to hold `want` bytes, with room to spare for a
/// somewhat longer page next time.
void Make_room(std::string& buffer, std::size_t want);
/// Gives a page's buffer back for a next page (as many are kept as there are
/// downloads, none for a small answer or a huge page).
void Give_back_buffer(std::string buffer);

/// The largest page, list page or comment answer accepted.
inline constexpr std::size_t kMaxPageBytes = std::size_t(64) << 20;

/// A new GET for url carrying the four profile fields, in order, and a body
/// limit of kMaxPageBytes.
Request Make_profile_request(std::string url);

/// A new GET for an image on an image host: only the profile's Accept and
/// User-Agent fields, no platform fields, no cookies, no Referer.
Request Make_image_request(std::string url);

/// A new GET for a video or voice file on its media host: Referer
/// https://mp.weixin.qq.com/ and the profile's browser User-Agent, as the
/// platform's player sends them; no platform fields, no cookies.
Request Make_media_request(std::string url);

/// Attempts per request, the first included.
inline constexpr int kMaxAttempts = 3;
/// The longest Retry-After we wait; a longer one is cut to this.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

/// Sends the request with the client and reads the whole body. A transient
/// failure (no connection, reset, time-out, body cut short, status 5xx or
/// 429) is tried again, kMaxAttempts in all, after Retry_delay() and then
/// twice that (each spread at random by a quarter either way), or after the
/// answer's Retry-After. Only the last attempt's response comes back; a 4xx
/// other than 429 is never retried.
Response Fetch(Client& client, const Request& request);

/// Where a streamed body goes: called with each piece as it arrives, in
/// order; returns empty, or why the piece could not be kept (the transfer
/// then ends and is not tried again).
using Body_writer = std::function<std::string(std::string_view piece)>;

/// What became of a streamed fetch.
struct Streamed {
  bool ok = false;          ///< the whole body went to the writer
  bool received = false;    ///< some answer arrived
  long status = 0;          ///< the last answer's status
  bool too_long = false;    ///< the body passed the request's max_body: refused
  std::uint64_t bytes = 0;  ///< bytes handed to the writer
  int resumed = 0;          ///< attempts that went on from where a cut transfer stopped
  std::string content_type; ///< the last answer's Content-Type, when it gave one
  std::string error;        ///< why not, when not ok
};

/// Sends the GET and hands a 2xx answer's body to `write` as it arrives,
/// holding no more of it than libcurl's buffer, so memory does not grow
/// with the body. A transfer cut short goes on with a Range request from
/// the bytes already written (the bytes of a server that answers it whole
/// again are skipped up to there), within Fetch's rule of attempts and
/// pauses. A body longer than max_body (0: no limit) is refused as soon as
/// its length is announced or reached. No gzip is asked for.
Streamed Fetch_to(Client& client, const Request& request, const Body_writer& write);

/// The first byte, last byte and whole length (-1 when "*") of a
/// Content-Range value such as "bytes 100-199/1000"; false when it is none.
bool Read_content_range(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::int64_t& total);

/// A loop on a thread of its own that sends requests side by side: at most
/// `in_flight` at once, those to one HTTP/2 server as streams of one
/// connection, those to an HTTP/1.1 server over reused connections. Fetch
/// may be called from any thread and waits for its own response; the
/// retry rule is Fetch's. Destroying it waits for the requests under way.
class Multiplexer {
 public:
  explicit Multiplexer(int in_flight);
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  Response Fetch(const Request& request);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

/// Whether a response is worth another attempt; `transport_transient` says
/// whether the transfer failed in a way that may pass (see Fetch).
bool Worth_retrying(const Response& response, bool transport_transient);

/// The Retry-After of a response in seconds, at most kMaxRetryAfter; none
/// when absent.
std::optional<std::chrono::seconds> Retry_after(const Response& response);
