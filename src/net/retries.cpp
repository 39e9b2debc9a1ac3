#include "net/retries.hpp"

#include <algorithm>
#include <random>

#include "base/os.hpp"
#include "base/settings.hpp"

namespace {

// A pause of `base` spread at random by a quarter either way, so that the
// ten downloads that met one failure do not all come back in step.
std::chrono::milliseconds spread(std::chrono::milliseconds base) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.75, 1.25);
  return std::chrono::milliseconds(static_cast<long long>(double(base.count()) * factor(rng)));
}

}  // namespace

std::optional<std::chrono::seconds> Retry_after(const Response& response) {
  if (!response.retry_after) return std::nullopt;
  return std::min(*response.retry_after, std::chrono::seconds(kMaxRetryAfter));
}

bool Worth_retrying(const Response& response, bool transport_transient) {
  if (!response.received || !response.complete) return transport_transient;
  return response.status == 429 || response.status / 100 == 5;
}

Response With_retries(const Attempt_once& once) {
  std::chrono::milliseconds pause = Retry_delay();
  for (int attempt = 1;; ++attempt) {
    bool transient = false;
    Response resp = once(transient);
    if (attempt == kMaxAttempts || Interrupted() || !Worth_retrying(resp, transient)) return resp;
    const auto asked = resp.received ? Retry_after(resp) : std::nullopt;
    if (!Sleep_unless_interrupted(asked ? std::chrono::milliseconds(*asked) : spread(pause))) return resp;
    pause *= 2;
  }
}
