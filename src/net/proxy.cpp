#include "net/proxy.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/text.hpp"

namespace {

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t at = s.find_first_of(separators);
    if (std::string_view part = Trim_blanks(s.substr(0, at)); !part.empty()) out.push_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "10.*" or "192.168.*" as an address range; empty when it is not one.
std::string address_range(std::string_view pattern) {
  if (!pattern.ends_with(".*")) return {};
  const auto octets = split(pattern.substr(0, pattern.size() - 2), ".");
  if (octets.empty() || octets.size() > 3) return {};
  std::string range;
  for (auto o : octets) {
    if (!all_digits(o)) return {};
    range += std::string(o) + ".";
  }
  for (std::size_t i = octets.size(); i < 4; ++i) range += "0.";
  range.pop_back();
  return fmt::format("{}/{}", range, octets.size() * 8);
}

}  // namespace

Curl_proxy Proxy_from_system(std::string_view server, std::string_view bypass) {
  std::string_view chosen, plain, http;
  for (auto entry : split(server, ";")) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (plain.empty()) plain = entry;
      continue;
    }
    const std::string_view scheme = Trim_blanks(entry.substr(0, eq)), where = Trim_blanks(entry.substr(eq + 1));
    if (scheme == "https" && chosen.empty()) chosen = where;
    if (scheme == "http" && http.empty()) http = where;
  }
  if (chosen.empty()) chosen = !http.empty() ? http : plain;
  Curl_proxy out;
  if (chosen.empty()) return out;
  out.proxy = chosen.find("://") == std::string_view::npos ? "http://" + std::string(chosen)
                                                             : std::string(chosen);
  for (auto entry : split(bypass, "; ,")) {
    std::string item;
    if (entry == "<local>") {
      item = "localhost";
    } else if (entry.starts_with("*.") && entry.find('*', 1) == std::string_view::npos) {
      item = entry.substr(2);
    } else if (entry.find('*') != std::string_view::npos) {
      item = address_range(entry);
    } else {
      item = entry;
    }
    if (item.empty()) continue;
    if (!out.no_proxy.empty()) out.no_proxy += ',';
    out.no_proxy += item;
  }
  return out;
}

bool Proxy_from_environment() {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

const Curl_proxy& Process_proxy() {
  static const Curl_proxy proxy = [] {
    if (Proxy_from_environment()) return Curl_proxy{};
    const System_proxy_setting system = System_proxy();
    return Proxy_from_system(system.server, system.bypass);
  }();
  return proxy;
}
