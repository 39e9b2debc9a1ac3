// The one way every request to the platform is built and sent: a GET with
// the four profile header fields, over libcurl, with one connection cache
// shared by every client of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// A request: the absolute address and its header lines ("Name: value").
struct Request {
  std::string url;
  std::vector<std::string> headers;
  /// Largest body accepted, in bytes; a longer one ends the transfer with
  /// the body incomplete. 0 means no limit.
  std::size_t max_body = 0;
};

/// What came back. `received` is false when no response arrived at all
/// (DNS, connect, TLS, reset before headers, too many redirects); then
/// `error` says why and nothing else may be used. A body cut short is kept
/// with the bytes that arrived, `complete` false and `error` set.
struct Response {
  bool received = false;
  bool complete = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  ///< of the last response only
  std::string body;
  std::string error;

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

/// A new GET for url carrying the four profile fields, in order.
Request Make_profile_request(std::string url);

/// A new GET for an image on an image host: only the profile's Accept and
/// User-Agent fields, no platform fields, no cookies, no Referer.
Request Make_image_request(std::string url);

/// Sends the request with the client and reads the whole body.
Response Fetch(Client& client, const Request& request);
