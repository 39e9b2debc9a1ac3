#include "net/buffers.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Page buffers kept for the next page, and the largest kept: as many as
// there are downloads, none for small answers (below kSmallestSpare) or
// huge pages.
constexpr std::size_t kSpareBuffers = 10;
constexpr std::size_t kLargestSpare = std::size_t(8) << 20;
std::mutex spare_mu;
std::vector<std::string>& spare_buffers() {
  static auto* spares = new std::vector<std::string>;  // left alive: threads may give back after exit starts
  return *spares;
}

}  // namespace

std::string Take_buffer(std::size_t want) {
  std::lock_guard lock(spare_mu);
  std::vector<std::string>& spares = spare_buffers();
  if (spares.empty()) return {};
  // The smallest that holds `want`, else the largest.
  const auto better = [want](const std::string& a, const std::string& b) {
    const bool a_fits = a.capacity() >= want, b_fits = b.capacity() >= want;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a.capacity() < b.capacity() : a.capacity() > b.capacity();
  };
  const auto pick = std::min_element(spares.begin(), spares.end(), better);
  std::string buffer = std::move(*pick);
  spares.erase(pick);
  buffer.clear();
  return buffer;
}

void Make_room(std::string& buffer, std::size_t want) {
  // An eighth more: the next page, a little longer, then fits as well.
  if (buffer.capacity() < want) buffer.reserve(want + want / 8);
}

void Give_back_buffer(std::string buffer) {
  if (buffer.capacity() < kSmallestSpare || buffer.capacity() > kLargestSpare) return;
  std::lock_guard lock(spare_mu);
  std::vector<std::string>& spares = spare_buffers();
  if (spares.size() < kSpareBuffers) {
    spares.push_back(std::move(buffer));
    return;
  }
  // Keep the larger ones: a small buffer would only grow again.
  auto smallest = std::min_element(spares.begin(), spares.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
}
