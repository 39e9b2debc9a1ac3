#include "sources/capture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "net/http_client.hpp"
#include "net/platform_requests.hpp"
#include "net/tls_server.hpp"

namespace {

constexpr std::size_t kMaxHead = 64 << 10;         // a request's line and fields
constexpr std::size_t kMaxRequestBody = 16 << 20;  // what a client may send with one

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Ascii_lower(x) == Ascii_lower(y); });
}

// host and port of "host:port" ("[v6]:port"); port `fallback` when none.
std::pair<std::string, int> host_and_port(std::string_view authority, int fallback) {
  std::string host(authority);
  int port = fallback;
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// One request's head, as a client sent it.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (same_text(n, name)) return v;
    return {};
  }
};

Head parse_head(std::string_view text) {
  Head h;
  std::size_t end = text.find("\r\n");
  std::string_view line = text.substr(0, end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return h;
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = line.substr(sp2 + 1);
  while (end != std::string_view::npos && end + 2 < text.size()) {
    const std::size_t start = end + 2;
    end = text.find("\r\n", start);
    std::string_view f = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto colon = f.find(':');
    if (colon == std::string_view::npos) continue;
    h.fields.emplace_back(std::string(f.substr(0, colon)), std::string(Trim_blanks(f.substr(colon + 1))));
  }
  return h;
}

// Fields that belong to one connection, not to the request or answer, and
// those the proxy writes anew.
bool hop_by_hop(std::string_view name) {
  for (const char* n : {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "te", "trailer",
                        "transfer-encoding", "upgrade", "content-length", "host", "accept-encoding",
                        "content-encoding"})
    if (same_text(name, n)) return true;
  return false;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::string plain_answer(long status, std::string_view text) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, reason_phrase(status), text.size(), text);
}

// Bytes from one side to the other until either ends; then the other's
// writing half is closed, so each side sees the end the other saw.
void pump(Socket from, Socket to) {
  std::vector<char> buf(64 << 10);
  for (long n; (n = Socket_read(from, buf.data(), buf.size())) > 0;)
    if (!Socket_write(to, std::string_view(buf.data(), std::size_t(n)))) break;
  Socket_shutdown_write(to);
}

void tunnel(Socket client, Socket server) {
  std::thread back([=] { pump(server, client); });
  pump(client, server);
  back.join();
}

}  // namespace

bool Has_session_values(std::string_view url) {
  for (const char* name : {"key", "uin", "pass_ticket"}) {
    const auto v = Query_parameter(url, name);
    if (!v || v->empty()) return false;
  }
  return true;
}

bool Is_history_with_session(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/mp/profile_ext" && Query_parameter(target, "action").value_or("") == "home" &&
         !Link_account(target).empty() && Has_session_values(target);
}

std::string Plain_history_address(std::string_view biz) {
  return fmt::format("https://{}/mp/profile_ext?action=home&__biz={}&scene=124#wechat_redirect", Platform_host(),
                     Query_escaped(biz));
}

struct Capture_proxy {
  Capture_ca ca;
  std::string platform_host;  // without a port
  int platform_port = 443;
  std::unique_ptr<Tls_context, Tls_context_free> tls;
  Socket listener = kNoSocket;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Captured_link> links;

  // The connections being served (the client's, and the server's of a
  // tunnel), so that stopping can end them and wait for their threads.
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::set<Socket> open_sockets;
  int serving = 0;

  void hold(Socket s) {
    std::lock_guard lock(conns_mu);
    open_sockets.insert(s);
  }
  void let_go(Socket s) {
    std::lock_guard lock(conns_mu);
    open_sockets.erase(s);
  }

  void accept_loop();
  void serve(Socket client);
  void serve_platform(Socket client);
  void answer_decrypted(Tls_stream& tls, Client& upstream, const Head& head, const std::string& body);
};

namespace {

// Reads a head (through "\r\n\r\n") with `read`; what came after it stays
// in `rest`. False when the stream ended first or the head is too long.
template <typename Read>
bool read_head(Read read, std::string& head, std::string& rest) {
  std::string buf = std::move(rest);
  rest.clear();
  char chunk[16 << 10];
  for (;;) {
    if (const auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > kMaxHead) return false;
    const long n = read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, std::size_t(n));
  }
}

}  // namespace

void Capture_proxy::accept_loop() {
  while (!stopping.load()) {
    bool loopback = false;
    const Socket s = Accept_connection(listener, std::chrono::milliseconds(200), loopback);
    if (s == kNoSocket) continue;
    if (!loopback) {
      Report_note("本地抓取代理拒绝了一个不是来自本机（127.0.0.1）的连接：它只为本机上的微信服务");
      Socket_write(s, plain_answer(403, "only 127.0.0.1\n"));
      Close_socket(s);
      continue;
    }
    // Ends with its connection, or when the capture stops.
    {
      std::lock_guard lock(conns_mu);
      open_sockets.insert(s);
      ++serving;
    }
    std::thread([this, s] {
      serve(s);
      let_go(s);
      Close_socket(s);
      std::lock_guard lock(conns_mu);
      --serving;
      conns_cv.notify_all();
    }).detach();
  }
}

void Capture_proxy::serve(Socket client) {
  std::string head_text, rest;
  if (!read_head([&](char* b, std::size_t n) { return Socket_read(client, b, n); }, head_text, rest)) return;
  const Head head = parse_head(head_text);
  if (head.method == "CONNECT") {
    const auto [host, port] = host_and_port(head.target, 443);
    if (same_text(host, platform_host) && port == platform_port) {
      if (!Socket_write(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
      serve_platform(client);
      return;
    }
    std::string why;
    const Socket server = Connect_tcp(host, port, why);
    if (server == kNoSocket) {
      Socket_write(client, plain_answer(502, why + "\n"));
      return;
    }
    hold(server);
    if (Socket_write(client, "HTTP/1.1 200 Connection Established\r\n\r\n") && Socket_write(server, rest))
      tunnel(client, server);
    let_go(server);
    Close_socket(server);
    return;
  }
  // A plain http:// request: passed on as it is, over a connection of its
  // own (the answer ends it).
  if (head.target.rfind("http://", 0) == 0) {
    const std::string_view after = std::string_view(head.target).substr(7);
    const std::size_t slash = std::min(after.find('/'), after.size());
    const auto [host, port] = host_and_port(after.substr(0, slash), 80);
    std::string why;
    const Socket server = Connect_tcp(host, port, why);
    if (server == kNoSocket) {
      Socket_write(client, plain_answer(502, why + "\n"));
      return;
    }
    std::string out = fmt::format("{} {} {}\r\n", head.method,
                                  slash < after.size() ? std::string(after.substr(slash)) : std::string("/"),
                                  head.version);
    for (const auto& [n, v] : head.fields)
      if (!same_text(n, "connection") && !same_text(n, "proxy-connection") && !same_text(n, "keep-alive") &&
          !same_text(n, "proxy-authorization"))
        out += n + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    hold(server);
    if (Socket_write(server, out) && Socket_write(server, rest)) tunnel(client, server);
    let_go(server);
    Close_socket(server);
    return;
  }
  Socket_write(client, plain_answer(400, "a proxy request is expected\n"));
}

void Capture_proxy::serve_platform(Socket client) {
  std::string why;
  auto stream = Tls_accept(*tls, client, why);
  if (!stream) return;  // the client did not trust the CA, or left
  Client upstream;
  std::string rest;
  auto read = [&](char* b, std::size_t n) { return Tls_read(*stream, b, n); };
  for (;;) {
    std::string head_text;
    if (!read_head(read, head_text, rest)) return;
    const Head head = parse_head(head_text);
    if (head.method.empty()) return;
    std::string body;
    if (!head.field("Transfer-Encoding").empty()) {
      Tls_write(*stream, plain_answer(501, "chunked request bodies are not passed on\n"));
      return;
    }
    const std::size_t length = std::size_t(std::strtoull(head.field("Content-Length").c_str(), nullptr, 10));
    if (length > kMaxRequestBody) {
      Tls_write(*stream, plain_answer(400, "request body too large\n"));
      return;
    }
    body = std::move(rest);
    rest.clear();
    char chunk[16 << 10];
    while (body.size() < length) {
      const long n = read(chunk, sizeof chunk);
      if (n <= 0) return;
      body.append(chunk, std::size_t(n));
    }
    if (body.size() > length) {
      rest = body.substr(length);
      body.resize(length);
    }
    answer_decrypted(*stream, upstream, head, body);
    if (same_text(head.field("Connection"), "close") || head.version == "HTTP/1.0") return;
  }
}

void Capture_proxy::answer_decrypted(Tls_stream& stream, Client& upstream, const Head& head,
                                     const std::string& body) {
  // The program's client asks only with GET: anything else is answered
  // here, which costs the client a page's extras, never its history.
  if (head.method != "GET" || !body.empty() || head.target.empty() || head.target.front() != '/') {
    Tls_write(stream, plain_answer(501, "only GET is passed on by Brenvale's capture\n"));
    return;
  }
  Request request;
  request.url = "https://" + Platform_host() + head.target;
  request.max_body = kMaxPageBytes;
  for (const auto& [n, v] : head.fields)
    if (!hop_by_hop(n)) request.headers.push_back(n + ": " + v);
  // Asked for once: the history request carries the session, and a second
  // one would be a second visit the platform sees.
  Response answer = Fetch(upstream, request);
  if (!answer.received) {
    Tls_write(stream, plain_answer(502, answer.error + "\n"));
    return;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason_phrase(answer.status));
  for (const auto& [n, v] : answer.headers)
    if (!hop_by_hop(n) && !n.empty() && n.front() != ':') out += n + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
  out += answer.body;
  Tls_write(stream, out);
  if (answer.status == 200 && answer.complete && Is_history_with_session(head.target)) {
    Captured_link link;
    link.url = request.url;
    link.account = Link_account(head.target);
    link.page = std::move(answer);
    {
      std::lock_guard lock(mu);
      links.push_back(std::move(link));
    }
    cv.notify_all();
  }
}

void Capture_proxy_stop::operator()(Capture_proxy* p) const {
  if (!p) return;
  p->stopping.store(true);
  if (p->acceptor.joinable()) p->acceptor.join();
  Close_socket(p->listener);
  // The connections still open are ended, and their threads waited for.
  // One that does not end in time (an upstream answer still coming) keeps
  // the proxy alive until the process ends, which it is about to.
  std::unique_lock lock(p->conns_mu);
  for (Socket s : p->open_sockets) Socket_shutdown(s);
  if (!p->conns_cv.wait_for(lock, std::chrono::seconds(5), [p] { return p->serving == 0; })) return;
  lock.unlock();
  delete p;
}

Capture_handle Start_capture(int port, std::string& why, bool& in_use) {
  in_use = false;
  Capture_handle proxy(new Capture_proxy);
  const auto [host, platform_port] = host_and_port(Platform_host(), 443);
  proxy->platform_host = host;
  proxy->platform_port = platform_port;
  proxy->ca = Make_capture_ca(host, why);
  if (!why.empty()) return nullptr;
  proxy->tls = Make_tls_context(proxy->ca, host, why);
  if (!proxy->tls) return nullptr;
  proxy->port = port;
  proxy->listener = Listen_loopback(proxy->port, why, in_use);
  if (proxy->listener == kNoSocket) return nullptr;
  proxy->acceptor = std::thread([p = proxy.get()] { p->accept_loop(); });
  return proxy;
}

int Capture_port(const Capture_proxy& proxy) { return proxy.port; }

const Capture_ca& Capture_authority(const Capture_proxy& proxy) { return proxy.ca; }

std::optional<Captured_link> Wait_for_link(Capture_proxy& proxy, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(proxy.mu);
  while (proxy.links.empty()) {
    if (Interrupted() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    proxy.cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  Captured_link link = std::move(proxy.links.front());
  proxy.links.pop_front();
  return link;
}
