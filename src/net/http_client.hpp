// The HTTP client: a GET over libcurl, with one connection cache shared by
// every client of the process, and a second and third attempt when a
// failure may pass (the retry rule of retries.hpp). Ctrl+C aborts the
// transfers under way.
#pragma once

#include <memory>

#include "net/request.hpp"

struct Easy_handle;

/// An HTTP client: default settings, no cookie store, shared connections.
/// Not safe to use from two threads at once; make one per site.
struct Client {
  std::unique_ptr<Easy_handle> handle;
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
};

/// Sends the request with the client and reads the whole body. A transient
/// failure (no connection, reset, time-out, body cut short, status 5xx or
/// 429) is tried again, kMaxAttempts in all, after Retry_delay() and then
/// twice that (each spread at random by a quarter either way), or after the
/// answer's Retry-After. Only the last attempt's response comes back; a 4xx
/// other than 429 is never retried.
Response Fetch(Client& client, const Request& request);
