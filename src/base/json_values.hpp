// Readers of the values in the platform's JSON answers, side by side: each
// named for the rule it applies to a value that is not what it should be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

/// A JSON integer that fits a signed 64-bit integer; 0 for anything else
/// (a fraction, an exponent, a string, out of range). The history list's rule.
std::int64_t Json_integer_or_zero(const nlohmann::json& v);

/// Any JSON number, truncated toward zero and held to the signed 64-bit
/// range. The value must be a number.
std::int64_t Json_number_truncated(const nlohmann::json& v);

/// A JSON integer or a string of decimal digits with an optional minus (at
/// most 18 digits) that fits a signed 64-bit integer; nothing for anything
/// else. The album pages' rule, since they write numbers either way.
std::optional<std::int64_t> Json_integer_or_digits(const nlohmann::json& v);

/// An identifier written as a non-negative JSON integer or as a string of
/// digits: its digits; empty for anything else.
std::string Json_digits(const nlohmann::json& v);
