// The program's four fixed settings, and the few environment overrides that
// tests, the demo and the benchmarks use to point it at a local platform.
#pragma once

#include <cstddef>

#include <chrono>
#include <string>

/// The platform's host name ("mp.weixin.qq.com"); BRENVALE_PLATFORM_HOST
/// (host or host:port) replaces it everywhere it is used.
const std::string& Platform_host();

/// The stylesheet address every saved page links to: a data: address that
/// carries our own stylesheet, so saved pages need no network to be styled.
const std::string& Stylesheet_address();

/// The web address shown in the help text for videos on obtaining the link.
const std::string& Video_address();

/// Three decimal digits sent as uin, key and wxtoken of a comment request.
const std::string& Filler_value();

/// Pause after each list page: 2 s, or BRENVALE_PAGE_PAUSE_MS milliseconds.
std::chrono::milliseconds Page_pause();

/// Pause before the second attempt of a request: 1 s, or
/// BRENVALE_RETRY_DELAY_MS milliseconds; the pause before the third doubles it.
std::chrono::milliseconds Retry_delay();

/// The factor by which the pauses after the platform's refusals (and the
/// safe start of -wait auto) are scaled: 1, or BRENVALE_PACE_SCALE (a
/// positive decimal number; tests and benchmarks make the times short).
double Pace_scale();

/// The most entries a book of -epub may hold: 65,534, the most a zip says
/// without ZIP64 (which many reading apps cannot open);
/// BRENVALE_EPUB_MAX_ENTRIES replaces it (tests make small books reach it,
/// the benchmark makes books past it).
std::size_t Book_entry_limit();

/// PEM bundle of trusted roots from SSL_CERT_FILE; empty means the system's.
const std::string& Ca_bundle();

/// The stylesheet itself (what Stylesheet_address carries).
const std::string& Stylesheet_text();
