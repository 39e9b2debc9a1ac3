#include "base/settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string base64(std::string_view in) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) |
                      std::uint8_t(in[i + 2]);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += digits[n & 63];
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    if (rest == 2) n |= std::uint8_t(in[i + 1]) << 8;
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += rest == 2 ? digits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Styles for the comment block that the comment step inserts, plus a few
// rules that keep a saved article readable without the platform's own CSS.
constexpr std::string_view kStylesheet = R"css(
body{margin:0 auto;max-width:677px;padding:20px 16px;font-family:-apple-system,"PingFang SC","Microsoft YaHei",sans-serif;line-height:1.75;color:#333;word-wrap:break-word}
img{max-width:100%!important;height:auto!important}
#js_content{visibility:visible!important;opacity:1!important}
.rich_media_title{font-size:22px;line-height:1.4;margin-bottom:14px}
.discuss_container{margin-top:40px;padding-top:16px;border-top:1px solid #e5e5e5}
.mod_title_context{text-align:center;margin-bottom:16px}
.mod_title{font-size:15px;font-weight:400;color:#888}
.discuss_list{list-style:none;margin:0;padding:0}
.discuss_item{position:relative;padding:12px 0 12px 48px;border-bottom:1px solid #f0f0f0}
.discuss_item_hd{display:flex;align-items:center;min-height:20px}
.nickname_wrp{display:flex;align-items:center}
.avatar{position:absolute;left:0;top:12px;width:36px;height:36px;border-radius:4px;background:#eee}
.nickname{font-size:14px;color:#576b95;font-weight:400}
.discuss_message{margin-top:4px;font-size:15px;color:#333}
.discuss_message_content{white-space:pre-wrap}
.reply_result{margin-top:10px;padding-left:10px;border-left:3px solid #dcdcdc}
.reply_result .nickname{color:#888}
.reply_result .nickname::after{content:" 回复"}
)css";

}  // namespace

const std::string& Platform_host() {
  static const std::string v = env_or("BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com");
  return v;
}

const std::string& Stylesheet_text() {
  static const std::string v(kStylesheet);
  return v;
}

const std::string& Stylesheet_address() {
  static const std::string v = "data:text/css;base64," + base64(kStylesheet);
  return v;
}

const std::string& Video_address() {
  // A video-site search on how to obtain an account's history link.
  static const std::string v =
      "https://search.bilibili.com/all?keyword="
      "%E5%BE%AE%E4%BF%A1%E5%85%AC%E4%BC%97%E5%8F%B7%E5%8E%86%E5%8F%B2%E6%B6%88%E6%81%AF%E9%93%BE%E6%8E%A5";
  return v;
}

const std::string& Filler_value() {
  static const std::string v = "777";
  return v;
}

namespace {
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* s = std::getenv(name);
  if (!s || !*s) return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(s, &end, 10);
  if (*end != '\0' || ms < 0) return fallback;
  return std::chrono::milliseconds(ms);
}
}  // namespace

std::size_t Book_entry_limit() {
  static const std::size_t v = [] {
    const char* s = std::getenv("BRENVALE_EPUB_MAX_ENTRIES");
    char* end = nullptr;
    const unsigned long long n = s && *s ? std::strtoull(s, &end, 10) : 0;
    return n > 0 && *end == '\0' ? std::size_t(n) : std::size_t(65534);
  }();
  return v;
}

double Pace_scale() {
  static const double v = [] {
    const std::string s = env_or("BRENVALE_PACE_SCALE", "");
    double f = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f, std::chars_format::fixed);
    return ec == std::errc() && end == s.data() + s.size() && f > 0 ? f : 1.0;
  }();
  return v;
}

std::chrono::milliseconds Page_pause() {
  static const std::chrono::milliseconds v =
      env_ms("BRENVALE_PAGE_PAUSE_MS", std::chrono::milliseconds(2000));
  return v;
}

std::chrono::milliseconds Retry_delay() {
  static const std::chrono::milliseconds v =
      env_ms("BRENVALE_RETRY_DELAY_MS", std::chrono::milliseconds(1000));
  return v;
}

const std::string& Ca_bundle() {
  static const std::string v = env_or("SSL_CERT_FILE", "");
  return v;
}
