#include "net/platform_requests.hpp"

#include <utility>

#include "base/settings.hpp"

namespace {

constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.9";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/38.0.2171.95 Safari/537.36 MicroMessenger/6.5.2.501 NetType/WIFI "
    "WindowsWechat QBCore/3.43.884.400 QQBrowser/9.0.2524.400";

}  // namespace

Request Make_profile_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.max_body = kMaxPageBytes;
  r.headers = {
      "Authority: " + Platform_host(),
      "Scheme: https",
      std::string("Accept: ") + kAccept,
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}

Request Make_image_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.headers = {
      std::string("Accept: ") + kAccept,
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}

Request Make_media_request(std::string url) {
  Request r;
  r.url = std::move(url);
  r.headers = {
      "Accept: */*",
      "Referer: https://mp.weixin.qq.com/",
      std::string("User-Agent: ") + kUserAgent,
  };
  return r;
}
