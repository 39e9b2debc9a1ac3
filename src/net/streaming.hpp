// Streaming a body that may be large (video, voice) straight to where it is
// kept, a piece at a time, going on from where a cut transfer stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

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
