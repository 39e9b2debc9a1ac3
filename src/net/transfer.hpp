// One attempt of a transfer on a libcurl handle, which the HTTP client,
// streaming and the multiplexer share: every option set before it, with one
// connection cache for the whole process, and its outcome read after.
#pragma once

#include <cstddef>

#include <curl/curl.h>

#include "net/request.hpp"

/// A client's libcurl handle (null when it could not be made).
struct Easy_handle {
  CURL* easy = nullptr;
  ~Easy_handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

/// Where libcurl writes a body: with the announced length known at the
/// first bytes, the buffer is sized once instead of growing and copying as
/// it fills.
struct BodySink {
  std::string* body;
  const Response* response;
  CURL* easy;
  std::size_t max_body = 0;
  bool sized = false;
  bool too_long = false;
};

/// One attempt's state: where libcurl writes while the transfer runs, so it
/// stays in one place from Begin_attempt to End_attempt.
struct Attempt {
  Response resp;
  BodySink sink{};
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::size_t max_body = 0;
};

/// Makes libcurl ready (once per process) before the first handle of a
/// multi loop.
void Ready_curl();

/// Readies the handle for the request: every option of the transfer, set
/// afresh.
void Begin_attempt(CURL* h, const Request& request, Attempt& a);

/// Reads the outcome of a finished transfer into a.resp; `transient` says
/// whether a failed transfer may pass on another attempt.
void End_attempt(CURL* h, CURLcode rc, Attempt& a, bool& transient);

/// The answer of a client whose handle could not be made.
Response No_client();
