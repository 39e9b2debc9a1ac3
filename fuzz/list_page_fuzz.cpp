// List-page decoding on arbitrary bodies, with the original filter on and
// off; the body is used both as the outer document and wrapped as the inner.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sources/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  MainConf on, off;
  off.Original = false;
  ListPage a = Decode_list_page(body, on);
  ListPage b = Decode_list_page(body, off);
  // Turning the filter off never yields fewer articles.
  if (a.is_list != b.is_list || a.articles.size() > b.articles.size()) __builtin_trap();
  nlohmann::json outer = {{"next_offset", 10}, {"can_msg_continue", 1}, {"general_msg_list", body}};
  ListPage c = Decode_list_page(outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), off);
  if (!c.is_list) __builtin_trap();
  for (const auto& art : c.articles)
    if (art.Url.size() <= 4 || art.Name.find_first_of("/\\:*?|\"<>") != std::string::npos) __builtin_trap();
  return 0;
}
