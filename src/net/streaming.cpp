#include "net/streaming.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/retries.hpp"
#include "net/transfer.hpp"

bool Read_content_range(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::int64_t& total) {
  value = Trim_blanks(value);
  if (!Starts_with_nocase(value, "bytes")) return false;
  value = Trim_blanks(value.substr(5));
  auto number = [&](std::uint64_t& out) {
    std::size_t i = 0;
    out = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      if (out > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
      out = out * 10 + std::uint64_t(value[i++] - '0');
    }
    value.remove_prefix(i);
    return i > 0;
  };
  if (!number(first) || value.empty() || value[0] != '-') return false;
  value.remove_prefix(1);
  if (!number(last) || last < first || value.empty() || value[0] != '/') return false;
  value.remove_prefix(1);
  if (value == "*") {
    total = -1;
    return true;
  }
  std::uint64_t whole = 0;
  if (!number(whole) || !value.empty() || whole <= last || whole > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return false;
  total = std::int64_t(whole);
  return true;
}

namespace {

// One streamed fetch across its attempts: what went to the writer so far,
// and where the current answer's bytes belong.
struct Stream {
  CURL* easy = nullptr;
  const Body_writer* write = nullptr;
  const Response* answer = nullptr;  // the current attempt's headers
  std::uint64_t max = 0;
  std::uint64_t written = 0;   // bytes handed to the writer, over all attempts
  std::int64_t total = -1;     // the whole body's length once an answer said it
  bool looked = false;         // the current answer's status and range were read
  bool keep = false;           // the current answer's body is the one asked for
  std::uint64_t at = 0;        // where the current answer's next byte belongs
  bool too_long = false;
  std::string problem;         // why the transfer was ended from here
};

// Reads the status and range of the answer at its first body bytes.
void look_at_answer(Stream& st) {
  st.looked = true;
  long status = 0;
  curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &status);
  st.keep = status / 100 == 2;
  if (!st.keep) return;  // an error page: read and dropped
  st.at = 0;
  curl_off_t length = -1;
  if (status == 206) {
    const auto ranges = st.answer->header_values("Content-Range");
    std::uint64_t first = 0, last = 0;
    std::int64_t total = -1;
    if (ranges.empty() || !Read_content_range(ranges.back(), first, last, total)) {
      st.problem = "服务器的分段答复没有可用的 Content-Range";
      return;
    }
    st.at = first;
    if (total >= 0) st.total = total;
  } else if (curl_easy_getinfo(st.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    st.total = length;
  }
  if (st.at > st.written) st.problem = fmt::format("服务器从第 {} 字节续传，而已收到 {} 字节", st.at, st.written);
  else if (st.max != 0 && st.total >= 0 && std::uint64_t(st.total) > st.max) st.too_long = true;
}

size_t on_stream(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Stream*>(user);
  const std::size_t len = size * n;
  if (!st->looked) look_at_answer(*st);
  if (!st->problem.empty() || st->too_long) return 0;
  if (!st->keep) return len;
  std::string_view piece(data, len);
  // What arrived before is not written twice.
  if (st->at < st->written) {
    const std::uint64_t drop = std::min<std::uint64_t>(st->written - st->at, piece.size());
    piece.remove_prefix(std::size_t(drop));
    st->at += drop;
  }
  if (st->max != 0 && st->written + piece.size() > st->max) {
    st->too_long = true;
    return 0;
  }
  if (!piece.empty()) {
    if (std::string why = (*st->write)(piece); !why.empty()) {
      st->problem = std::move(why);
      return 0;
    }
    st->written += piece.size();
    st->at += piece.size();
  }
  return len;
}

// One attempt of a streamed fetch: the whole body, or its rest from where
// the writer stands.
Response stream_once(Client& client, const Request& request, Stream& st, int& resumed, bool& transient) {
  transient = false;
  CURL* h = client.handle->easy;
  if (!h) return No_client();
  Attempt a;
  Begin_attempt(h, request, a);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);  // media come as they are
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L << 10);
  // The length check is ours: it counts what an earlier attempt wrote.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(0));
  const std::string range = fmt::format("{}-", st.written);
  if (st.written > 0) {
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    ++resumed;
  }
  st.easy = h;
  st.answer = &a.resp;
  st.looked = false;
  st.keep = false;
  st.problem.clear();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
  End_attempt(h, rc, a, transient);
  Response& resp = a.resp;
  if (st.too_long) {
    resp.too_long = true;
    resp.complete = false;
    resp.error = fmt::format("内容超过 {} 字节的上限", st.max);
    transient = false;
  } else if (!st.problem.empty()) {
    resp.complete = false;
    resp.error = st.problem;
    transient = false;
  } else if (resp.received && resp.status == 416 && st.total >= 0 && st.written == std::uint64_t(st.total)) {
    // Everything had arrived before the cut: nothing is left to send.
    resp.status = 206;
    resp.complete = true;
  }
  return std::move(resp);
}

}  // namespace

Streamed Fetch_to(Client& client, const Request& request, const Body_writer& write) {
  Stream st;
  st.write = &write;
  st.max = request.max_body;
  Streamed out;
  const Response last = With_retries([&](bool& transient) {
    return stream_once(client, request, st, out.resumed, transient);
  });
  out.received = last.received;
  out.status = last.status;
  out.too_long = last.too_long;
  out.bytes = st.written;
  if (const auto types = last.header_values("Content-Type"); !types.empty()) out.content_type = types.back();
  out.ok = last.received && last.complete && last.status / 100 == 2;
  if (out.ok && st.total >= 0 && st.written != std::uint64_t(st.total)) {
    out.ok = false;
    out.error = fmt::format("只收到 {} / {} 字节", st.written, st.total);
  } else if (!out.ok) {
    out.error = !last.received ? last.error
                : last.too_long || !last.complete ? last.error
                                                  : fmt::format("服务器答复状态 {}", last.status);
    if (out.error.empty()) out.error = fmt::format("服务器答复状态 {}", last.status);
  }
  return out;
}
