// Argument scan, banner and link masking on arbitrary argument lists (the
// input split at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += char(data[i]);
  }
  Scanned s = Scan_args(args);
  std::string banner = Banner(s.conf, s.typed_url);
  std::string masked = Mask_link(s.typed_url);
  // Masking never lengthens a value beyond the mask and keeps the rest.
  if (s.typed_url.find('?') == std::string::npos && masked != s.typed_url) __builtin_trap();
  for (const auto& a : args) (void)Read_integer(a);
  return 0;
}
