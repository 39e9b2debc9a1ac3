// The local platform: an HTTPS server on 127.0.0.1 that plays the WeChat
// public-account platform for tests, the demo and the benchmarks. Each test
// states the answers (routes) and afterwards reads the requests that arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The name clients use for the platform's address: 127.0.0.1, or
/// BRENVALE_TEST_HOST (localhost for runs under wine, whose TLS refuses an
/// address as a certificate's name). The certificates carry both.
const std::string& Host_name();

/// One request as it arrived.
struct Recorded {
  std::string path;          ///< path only, e.g. "/mp/profile_ext"
  std::string target;        ///< path with query exactly as sent
  std::map<std::string, std::string> query;  ///< decoded query parameters
  /// Names as sent. httplib keeps request headers in a multimap, so the
  /// lines come sorted by case-insensitive name; lines of one name keep
  /// their arrival order.
  Headers headers;
  std::chrono::steady_clock::time_point at;
  int in_flight = 0;         ///< requests being answered when this one arrived (itself included)

  /// First value of a header, by case-insensitive name; "" when absent.
  std::string header(const std::string& name) const;
  /// Number of header lines with that case-insensitive name.
  int header_count(const std::string& name) const;
};

/// One scripted answer.
struct Reply {
  int status = 200;
  Headers headers;              ///< extra header lines (Set-Cookie may repeat)
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  bool gzip = false;            ///< send the body gzip-compressed (Content-Encoding: gzip)
  std::chrono::milliseconds delay{0};  ///< wait before answering
  /// When set, announce the whole length but close the connection after
  /// this many body bytes (a broken transfer).
  std::size_t cut_after = static_cast<std::size_t>(-1);
  /// When set, send the headers and cut_after body bytes (none when
  /// cut_after is unset), then stall (send nothing more) for stall_for
  /// before closing.
  std::chrono::milliseconds stall_for{0};
  /// When set, the body is sent over and over, chunked and without a
  /// length, until the client stops reading or this many bytes went out.
  /// httplib compresses such a body when the client offers gzip and the
  /// content type is text: give it another type to send it as it is.
  std::size_t endless_up_to = 0;
  /// When larger than the body: announce this length, send the body, then
  /// drop the connection (a file too large to send whole).
  std::uint64_t announce_length = 0;
  /// When set, the body is made as it goes out instead of coming from
  /// `body`: `made_size` bytes, those at [offset, offset + n) written to
  /// `out` by make(offset, out, n), so a body of any size costs no memory.
  /// A range request gets its part, and cut_after and stall_for apply, as
  /// with `body`; gzip and endless_up_to do not.
  std::function<void(std::uint64_t offset, char* out, std::size_t n)> make;
  std::uint64_t made_size = 0;
};

using Handler = std::function<Reply(const Recorded&)>;

/// A running server. Routes are matched by exact path, then a route ending
/// in '/' answers every path under it; unknown paths get 404.
class Server {
 public:
  Server();   ///< makes a throwaway CA and a certificate for 127.0.0.1, starts listening
  ~Server();  ///< stops the server and removes its files
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(const std::string& path, Handler h);
  int port() const;
  std::string host() const;        ///< "<Host_name()>:<port>"
  std::string base() const;        ///< "https://<Host_name()>:<port>"
  std::string ca_file() const;     ///< PEM file of the throwaway CA (for SSL_CERT_FILE)
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  /// Peak number of requests to this path being answered at the same time
  /// (from arrival until the last body byte, or the drop, is sent).
  int max_in_flight(const std::string& path) const;
  void clear();                    ///< forget recorded requests and peaks

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A bare TLS listener on 127.0.0.1 for the faults an HTTP server cannot
/// play: every connection is reset (RST), never closed cleanly. With
/// `handshake` false the reset comes as soon as the connection is accepted;
/// otherwise after the TLS handshake and the request head, once `sent` (raw
/// response bytes, possibly none) has gone out. It has its own throwaway CA.
class ResetListener {
 public:
  explicit ResetListener(bool handshake = true, std::string sent = "");
  ~ResetListener();
  ResetListener(const ResetListener&) = delete;
  ResetListener& operator=(const ResetListener&) = delete;

  int port() const;
  std::string base() const;    ///< "https://127.0.0.1:<port>"
  std::string ca_pem() const;  ///< PEM of its CA, to add to a client's bundle
  int connections() const;     ///< connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
