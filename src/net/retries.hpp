// The retry rule that every way of sending shares: which failures are worth
// another attempt, how many attempts, and how long to pause between them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "net/request.hpp"

/// Attempts per request, the first included.
inline constexpr int kMaxAttempts = 3;
/// The longest Retry-After we wait; a longer one is cut to this.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

/// Whether a response is worth another attempt; `transport_transient` says
/// whether the transfer failed in a way that may pass (see Fetch).
bool Worth_retrying(const Response& response, bool transport_transient);

/// The Retry-After of a response in seconds, at most kMaxRetryAfter; none
/// when absent.
std::optional<std::chrono::seconds> Retry_after(const Response& response);

/// One attempt of a way of sending: its response, with `transient` set when
/// the transfer failed in a way that may pass.
using Attempt_once = std::function<Response(bool& transient)>;

/// Makes attempts with `once` until one is not worth retrying, kMaxAttempts
/// in all or until Ctrl+C: after Retry_delay() and then twice that (each
/// spread at random by a quarter either way), or after the answer's
/// Retry-After. Only the last attempt's response comes back.
Response With_retries(const Attempt_once& once);
