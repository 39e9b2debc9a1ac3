// A request as every part of the program builds it, and what comes back:
// the two values that the HTTP client, streaming and the multiplexer pass.
#pragma once

#include <chrono>
#include <cstddef>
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
