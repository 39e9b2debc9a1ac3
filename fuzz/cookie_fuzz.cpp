// Set-Cookie capture, the cookie echo and the Cookie header on arbitrary
// header values (the input split at line feeds).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/history.hpp"
#include "pipeline/comments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  CookieMap cookies;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) nl = in.size();
    Capture_cookie(cookies, in.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string echo = Cookie_echo(cookies);
  const std::string header = Cookie_header_value(cookies);
  // No control byte can reach the header line.
  for (unsigned char c : header)
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  (void)echo;
  return 0;
}
