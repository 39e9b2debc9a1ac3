#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SystemProxy, ServerAndBypassInLibcurlForm) {
  const struct {
    const char* server;
    const char* bypass;
    const char* proxy;
    const char* no_proxy;
  } cases[] = {
      {"", "a.com", "", ""},
      {"proxy.lan:3128", "", "http://proxy.lan:3128", ""},
      {"http=h1:80;https=h2:443;ftp=h3:21", "", "http://h2:443", ""},
      {"ftp=h3:21;http=h1:80", "", "http://h1:80", ""},
      {"socks=s:1080", "", "", ""},
      {"http://p:8080", "", "http://p:8080", ""},
      {" p:1 ", "localhost; *.corp.example ;<local>", "http://p:1", "localhost,corp.example,localhost"},
      {"p:1", "10.*;192.168.*;172.16.5.*;1.2.3.4", "http://p:1",
       "10.0.0.0/8,192.168.0.0/16,172.16.5.0/24,1.2.3.4"},
      {"p:1", "*intranet*;a*.b;;x.*", "http://p:1", ""},
  };
  for (const auto& c : cases) {
    const Curl_proxy p = Proxy_from_system(c.server, c.bypass);
    EXPECT_EQ(p.proxy, c.proxy) << c.server;
    EXPECT_EQ(p.no_proxy, c.no_proxy) << c.bypass;
  }
}

}  // namespace
