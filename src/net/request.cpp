#include "net/request.hpp"

#include "base/text.hpp"

bool Response::gzipped() const {
  const auto encoding = header_values("Content-Encoding");
  return !encoding.empty() && Equals_nocase(encoding.back(), "gzip");
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (Equals_nocase(k, name)) out.push_back(v);
  return out;
}
