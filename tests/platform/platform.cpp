// The local platform's server: cpp-httplib over TLS with a throwaway CA, one
// catch-all handler that records each request and plays the scripted Reply.
//
// Bodies never go through httplib's own compression: a non-empty body is
// always handed over as a content provider with a known length, and httplib
// 0.11 only compresses (gzip or brotli, picked from the client's
// Accept-Encoding, for text/* and a few application types) bodies that sit in
// Response::body. So Content-Encoding is exactly what the Reply asked for, and
// the same provider is what lets a Reply break off or stall mid-body.
//
// ResetListener, at the end, is a bare TLS socket loop: resets before or
// inside an answer are below what httplib lets a handler do.
#include "platform.hpp"

#include <cstdlib>

#include "tls.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace platform {
namespace {

constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as browsers and the platform do it: %XX and '+' for space.
// A malformed escape is kept as it was sent.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Decoded parameters of a request target; the first of repeated names wins.
std::map<std::string, std::string> parse_query(std::string_view target) {
  std::map<std::string, std::string> params;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

// httplib stores the peer's and our own address among the request headers
// under these names; they never came from the client.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

Reply not_found(const std::string& path) {
  Reply r;
  r.status = 404;
  std::string shown;
  for (char c : path) {
    if (c == '<') shown += "&lt;";
    else if (c == '>') shown += "&gt;";
    else if (c == '&') shown += "&amp;";
    else shown += c;
  }
  r.body = "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
           "<body><h1>404 Not Found</h1><p>No route for " + shown + "</p></body></html>\n";
  return r;
}

}  // namespace

std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

int Recorded::header_count(const std::string& name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return iequals(h.first, name); }));
}

struct Server::Impl {
  tls::Identity identity;
  std::string dir;
  std::string ca_path;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread listener;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, Handler> routes;
  std::vector<Recorded> log;
  int in_flight = 0;
  std::map<std::string, int> path_in_flight;
  std::map<std::string, int> path_peak;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Counts a request as being answered until the last owner (the handler, or
  // the body provider httplib keeps until the response is written) lets go.
  struct InFlight {
    Impl* impl;
    std::string path;
    InFlight(Impl* i, std::string p) : impl(i), path(std::move(p)) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      std::lock_guard lock(impl->mu);
      --impl->in_flight;
      --impl->path_in_flight[path];
    }
  };

  void start();
  void stop() noexcept;
  void serve(const httplib::Request& req, httplib::Response& res);
  void answer(Reply reply, httplib::Response& res, std::shared_ptr<InFlight> guard);
  void made_answer(Reply reply, httplib::Response& res, std::shared_ptr<InFlight> guard);

  // Sleeps unless the server is being stopped, so delays and stalls never
  // hold up a destructor.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }
};

void Server::Impl::start() {
  // A client that gives up mid-answer must not kill the process hosting the
  // platform with SIGPIPE; leave any disposition the host chose alone.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }

  identity = tls::make_identity();
  dir = tls::make_temp_dir("brenvale-platform-");
  ca_path = dir + "/ca.pem";
  {
    std::ofstream f(ca_path, std::ios::binary);
    f << identity.ca_pem;
    if (!f.flush()) throw std::runtime_error("cannot write " + ca_path);
  }

  svr = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
  if (!svr->is_valid()) throw std::runtime_error("platform: TLS server setup failed");
  // Each connection holds a worker for its whole keep-alive life, and tests
  // run ten and more slow requests at once.
  svr->new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr->set_keep_alive_timeout(2);
  // Headers and body go out in separate writes; without this each answer on
  // a kept-alive connection can wait out the client's delayed ACK (40 ms).
  svr->set_tcp_nodelay(true);
  svr->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });

  // httplib listens with a backlog of 5: ten clients connecting at once
  // overflow it, and every handshake the kernel drops costs its client a
  // one-second SYN retransmit. Note the listening socket as it is made and
  // raise its backlog once it listens.
  auto listen_fd = std::make_shared<int>(-1);
  svr->set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    *listen_fd = sock;
  });
  port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("platform: cannot bind 127.0.0.1");
  if (*listen_fd >= 0) ::listen(*listen_fd, SOMAXCONN);
  listener = std::thread([this] { svr->listen_after_bind(); });
  // The socket already queues connections; wait for the accept loop anyway so
  // a caller that times its first request sees no start-up lag.
  for (int i = 0; i < 500 && !svr->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!svr->is_running()) throw std::runtime_error("platform: server did not start");
}

void Server::Impl::stop() noexcept {
  {
    std::lock_guard lock(stop_mu);
    stopping = true;
  }
  stop_cv.notify_all();
  if (svr) svr->stop();
  if (listener.joinable()) listener.join();
  svr.reset();
  tls::remove_tree(dir);
}

void Server::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.at = std::chrono::steady_clock::now();
  rec.path = req.path;
  rec.target = req.target;
  rec.query = parse_query(req.target);
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) rec.headers.emplace_back(name, value);
  }

  Handler handler;
  std::size_t best = 0;
  {
    std::lock_guard lock(mu);
    rec.in_flight = ++in_flight;
    const int now = ++path_in_flight[rec.path];
    int& peak = path_peak[rec.path];
    peak = std::max(peak, now);
    log.push_back(rec);
    if (auto it = routes.find(rec.path); it != routes.end()) {
      handler = it->second;
    } else {
      // A route ending in '/' answers every path under it; the longest wins.
      for (auto r = routes.rbegin(); r != routes.rend(); ++r) {
        const std::string& p = r->first;
        if (!p.empty() && p.back() == '/' && rec.path.compare(0, p.size(), p) == 0) {
          if (!handler || p.size() > best) {
            handler = r->second;
            best = p.size();
          }
        }
      }
    }
  }
  // Made in place: a temporary InFlight would count the request out at once.
  auto guard = std::shared_ptr<InFlight>(new InFlight{this, rec.path});

  Reply reply;
  if (!handler) {
    reply = not_found(rec.path);
  } else {
    try {
      reply = handler(rec);
    } catch (const std::exception& e) {
      reply = Reply{};
      reply.status = 500;
      reply.content_type = "text/plain; charset=utf-8";
      reply.body = std::string("route handler failed: ") + e.what() + "\n";
    }
  }
  if (reply.delay.count() > 0) pause(reply.delay);
  answer(std::move(reply), res, std::move(guard));
}

void Server::Impl::answer(Reply reply, httplib::Response& res, std::shared_ptr<InFlight> guard) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);

  if (reply.make && reply.made_size > 0) {
    made_answer(std::move(reply), res, std::move(guard));
    return;
  }

  std::string body = std::move(reply.body);
  if (reply.gzip) {
    body = gzip(body);
    if (!res.has_header("Content-Encoding")) res.headers.emplace("Content-Encoding", "gzip");
  }

  if (body.empty()) {
    // No provider: httplib sends Content-Length: 0 and there is nothing to
    // compress, cut or stall.
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    return;
  }

  if (reply.endless_up_to > 0) {
    auto data = std::make_shared<const std::string>(std::move(body));
    const std::size_t up_to = reply.endless_up_to;
    res.set_chunked_content_provider(reply.content_type, [data, up_to, guard](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= up_to) {
        sink.done();
        return true;
      }
      return sink.write(data->data(), data->size());
    });
    return;
  }

  const std::size_t size = std::max<std::uint64_t>(body.size(), reply.announce_length);
  std::size_t limit = body.size();
  if (reply.cut_after != kNoCut) {
    limit = std::min(reply.cut_after, size);
  } else if (reply.stall_for.count() > 0) {
    limit = 0;
  }
  const auto stall = reply.stall_for;
  auto data = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      size, reply.content_type,
      [this, data, limit, stall, guard](std::size_t offset, std::size_t length,
                                        httplib::DataSink& sink) {
        if (offset < limit) {
          return sink.write(data->data() + offset, std::min(length, limit - offset));
        }
        // The announced length is not reached: hold the connection silent,
        // then returning false makes httplib drop it.
        if (stall.count() > 0) pause(stall);
        return false;
      });
  if (reply.content_type.empty()) res.headers.erase("Content-Type");
}

// A body made as it goes out: httplib asks the provider for the bytes
// from an offset on (a range's own offsets for a range request), and each
// call makes at most one buffer of them.
void Server::Impl::made_answer(Reply reply, httplib::Response& res, std::shared_ptr<InFlight> guard) {
  const std::uint64_t size = reply.made_size;
  std::uint64_t limit = size;
  if (reply.cut_after != kNoCut) {
    limit = std::min<std::uint64_t>(reply.cut_after, size);
  } else if (reply.stall_for.count() > 0) {
    limit = 0;
  }
  const auto stall = reply.stall_for;
  auto make = std::move(reply.make);
  auto buffer = std::make_shared<std::vector<char>>();
  res.set_content_provider(
      size, reply.content_type,
      [this, make = std::move(make), buffer, limit, stall, guard](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) {
        if (offset < limit) {
          constexpr std::size_t kPiece = 256 * 1024;
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({length, limit - offset, kPiece}));
          if (buffer->size() < n) buffer->resize(kPiece);
          make(offset, buffer->data(), n);
          return sink.write(buffer->data(), n);
        }
        if (stall.count() > 0) pause(stall);
        return false;
      });
  if (reply.content_type.empty()) res.headers.erase("Content-Type");
}

Server::Server() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->start();
  } catch (...) {
    impl_->stop();
    throw;
  }
}

Server::~Server() { impl_->stop(); }

void Server::route(const std::string& path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(h);
}

const std::string& Host_name() {
  static const std::string name = [] {
    const char* v = std::getenv("BRENVALE_TEST_HOST");
    return std::string(v && *v ? v : "127.0.0.1");
  }();
  return name;
}

int Server::port() const { return impl_->port; }
std::string Server::host() const { return Host_name() + ":" + std::to_string(impl_->port); }
std::string Server::base() const { return "https://" + host(); }
std::string Server::ca_file() const { return impl_->ca_path; }

std::vector<Recorded> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Recorded> Server::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int Server::max_in_flight(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->path_peak.find(path);
  return it == impl_->path_peak.end() ? 0 : it->second;
}

void Server::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  // Peaks restart from what is in flight right now.
  impl_->path_peak.clear();
  for (const auto& [path, n] : impl_->path_in_flight) {
    if (n > 0) impl_->path_peak[path] = n;
  }
}

}  // namespace platform

// ---- ResetListener ----------------------------------------------------------

namespace platform {

struct ResetListener::Impl {
  tls::Identity identity;
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  int port = 0;
  bool handshake = true;
  std::string sent;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread loop;

  ~Impl() {
    stopping = true;
    if (loop.joinable()) loop.join();
    if (fd >= 0) ::close(fd);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Sends RST instead of FIN: a zero linger time discards the connection.
  static void reset(int conn) {
    linger l{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(conn);
  }

  void serve(int conn) {
    if (!handshake) return reset(conn);
    // A client that never finishes its part must not hold the loop.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!sent.empty()) {
        SSL_write(ssl, sent.data(), static_cast<int>(sent.size()));
        // Let the bytes reach the client before the reset overtakes them.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    SSL_free(ssl);  // no close_notify: the connection just dies
    reset(conn);
  }

  void run() {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepted;
      serve(conn);
    }
  }
};

ResetListener::ResetListener(bool handshake, std::string sent) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.handshake = handshake;
  i.sent = std::move(sent);
  i.identity = tls::make_identity();
  i.ctx = SSL_CTX_new(TLS_server_method());
  if (!i.ctx || SSL_CTX_use_certificate(i.ctx, i.identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(i.ctx, i.identity.key.get()) != 1) {
    throw std::runtime_error("reset listener: TLS setup failed");
  }
  i.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (i.fd < 0 || ::bind(i.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(i.fd, 64) != 0 ||
      ::getsockname(i.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("reset listener: cannot listen on 127.0.0.1");
  }
  i.port = ntohs(addr.sin_port);
  i.loop = std::thread([&i] { i.run(); });
}

ResetListener::~ResetListener() = default;

int ResetListener::port() const { return impl_->port; }
std::string ResetListener::base() const {
  return "https://" + Host_name() + ":" + std::to_string(impl_->port);
}
std::string ResetListener::ca_pem() const { return impl_->identity.ca_pem; }
int ResetListener::connections() const { return impl_->accepted; }

}  // namespace platform
