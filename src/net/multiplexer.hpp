// Requests that many threads make side by side (images), sent through one
// multiplexing loop on a thread of its own.
#pragma once

#include <memory>

#include "net/request.hpp"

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

  /// Sends the request through the loop and waits for its response.
  Response Fetch(const Request& request);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};
