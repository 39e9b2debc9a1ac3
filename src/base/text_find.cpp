#include "base/text_find.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define BRENVALE_X86 1
#endif

namespace {

#if defined(BRENVALE_X86)

// Candidates are the positions whose first and last byte both match; each
// is confirmed by comparing the bytes between. `k` is at least 2 and the
// caller keeps every load inside the text.

// The first candidate of a step's mask (bit k: position i + k) that holds
// the whole of `what`, or npos.
inline std::size_t confirmed(const char* base, std::size_t i, unsigned mask, std::string_view what) {
  for (; mask != 0; mask &= mask - 1) {
    const unsigned bit = unsigned(__builtin_ctz(mask));
    if (std::memcmp(base + i + bit + 1, what.data() + 1, what.size() - 2) == 0) return i + bit;
  }
  return std::string_view::npos;
}

// Sixteen candidates per step (SSE2, on every x86-64 processor).
std::size_t find_sse2(const char* base, std::size_t n, std::string_view what, std::size_t& i) {
  const std::size_t k = what.size();
  const __m128i first = _mm_set1_epi8(what[0]);
  const __m128i last = _mm_set1_epi8(what[k - 1]);
  for (; n - i >= k - 1 + 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + k - 1));
    const unsigned mask =
        unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    if (const std::size_t hit = confirmed(base, i, mask, what); hit != std::string_view::npos) return hit;
  }
  return std::string_view::npos;
}

// Bytes 0..31 at `at`: 0xff where the first byte of `what` (k long) starts
// and its last byte ends.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2_candidates(const char* at, std::size_t k,
                                                                             __m256i first, __m256i last) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k - 1));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

// Sixty-four per step, as two halves of thirty-two, where the processor has
// AVX2: a page is larger than the processor's nearer caches, so the scan waits
// on memory, and one test for both halves keeps the loop short.
__attribute__((target("avx2"))) std::size_t find_avx2(const char* base, std::size_t n, std::string_view what,
                                                      std::size_t& i) {
  const std::size_t k = what.size();
  const __m256i first = _mm256_set1_epi8(what[0]);
  const __m256i last = _mm256_set1_epi8(what[k - 1]);
  for (; n - i >= k - 1 + 64; i += 64) {
    const __m256i low = avx2_candidates(base + i, k, first, last);
    const __m256i high = avx2_candidates(base + i + 32, k, first, last);
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any)) continue;
    if (const std::size_t hit = confirmed(base, i, unsigned(_mm256_movemask_epi8(low)), what);
        hit != std::string_view::npos)
      return hit;
    if (const std::size_t hit = confirmed(base, i + 32, unsigned(_mm256_movemask_epi8(high)), what);
        hit != std::string_view::npos)
      return hit;
  }
  for (; n - i >= k - 1 + 32; i += 32) {
    const unsigned mask = unsigned(_mm256_movemask_epi8(avx2_candidates(base + i, k, first, last)));
    if (const std::size_t hit = confirmed(base, i, mask, what); hit != std::string_view::npos) return hit;
  }
  return std::string_view::npos;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

#endif

}  // namespace

std::size_t Find_text(std::string_view in, std::string_view what, std::size_t from) {
  const std::size_t n = in.size(), k = what.size();
  if (k < 2 || from > n || n - from < k) return in.find(what, from);
  std::size_t i = from;
#if defined(BRENVALE_X86)
  const std::size_t hit = kHasAvx2 ? find_avx2(in.data(), n, what, i) : find_sse2(in.data(), n, what, i);
  if (hit != std::string_view::npos) return hit;
  // The last few positions, fewer than a step.
#endif
  return in.find(what, i);
}
