#include "base/json_values.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

using json = nlohmann::json;

namespace {

// A JSON integer as a signed 64-bit integer; nothing when it is none or
// does not fit.
std::optional<std::int64_t> integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::int64_t Json_integer_or_zero(const json& v) { return integer_of(v).value_or(0); }

std::int64_t Json_number_truncated(const json& v) {
  const double d = std::trunc(v.get<double>());
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(d);
}

std::optional<std::int64_t> Json_integer_or_digits(const json& v) {
  if (v.is_number()) return integer_of(v);
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (!All_digits(s) || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

std::string Json_digits(const json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
  if (v.is_string() && All_digits(v.get_ref<const std::string&>())) return v.get<std::string>();
  return {};
}
