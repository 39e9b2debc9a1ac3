#include "net/multiplexer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/retries.hpp"
#include "net/transfer.hpp"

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
    Ready_curl();  // curl_global_init before the first multi handle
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
          Begin_attempt(h, *t->request, t->attempt);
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
        End_attempt(h, rc, t->attempt, transient);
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
  return With_retries([&](bool& transient) { return loop_->send(request, transient); });
}
