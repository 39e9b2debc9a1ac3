// Which proxy requests go through: the usual environment variables, or,
// when none is set, the user's system proxy (what Windows users set).
#pragma once

#include <string>
#include <string_view>

/// A proxy for libcurl: its address and its bypass list (CURLOPT_NOPROXY
/// form, comma-separated); an empty address means "as libcurl decides from
/// the environment".
struct Curl_proxy {
  std::string proxy;
  std::string no_proxy;
};

/// The libcurl form of the system's proxy settings. `server` is "host:port"
/// or "http=host:port;https=host:port;..." (the https entry wins, then http,
/// then one without a scheme); `bypass` is the system's ';'-separated list,
/// where "*.example.com" and "10.1.*" are kept as a domain and an address
/// range, "<local>" as localhost, and other wildcard patterns, which libcurl
/// cannot express, are left out.
Curl_proxy Proxy_from_system(std::string_view server, std::string_view bypass);

/// Whether any of the proxy environment variables that libcurl reads is set.
bool Proxy_from_environment();

/// The proxy for this process's requests: nothing when the environment
/// names one (libcurl reads it), else the system's settings. Read once.
const Curl_proxy& Process_proxy();
