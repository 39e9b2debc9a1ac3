// The capture source: a local HTTPS proxy on 127.0.0.1 that takes an
// account's history link, with the session values the WeChat client adds,
// out of the client's own request. Only the platform's host is decrypted
// (with a certificate of a CA made for this capture); every other CONNECT
// is tunnelled byte for byte. The link stays in memory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/capture_ca.hpp"
#include "net/request.hpp"

/// A history request the client made with its session values, and the
/// platform's answer to it (the history page, as the client got it).
struct Captured_link {
  std::string url;      ///< https://<platform host>/mp/profile_ext?action=home&…&key=…: a secret
  std::string account;  ///< its __biz, as Link_account reads it
  Response page;
};

/// Whether a history link carries the session values the client adds
/// (key, uin and pass_ticket, none of them empty).
bool Has_session_values(std::string_view url);

/// Whether a request target ("/mp/profile_ext?…") on the platform host is
/// an account's history asked for with its session values.
bool Is_history_with_session(std::string_view target);

/// The account's plain history address, for the user to send to the
/// client's 文件传输助手 and open there: the client then asks for it with
/// its session values.
std::string Plain_history_address(std::string_view biz);

struct Capture_proxy;
struct Capture_proxy_stop {
  void operator()(Capture_proxy* p) const;  ///< stops listening; the connections still open end with the process
};
using Capture_handle = std::unique_ptr<Capture_proxy, Capture_proxy_stop>;

/// Makes the capture's CA for the platform host and listens on
/// 127.0.0.1:`port` (0: a free port). Null with the reason in `why`
/// (`in_use`: the port is taken).
Capture_handle Start_capture(int port, std::string& why, bool& in_use);

/// The port the proxy listens on.
int Capture_port(const Capture_proxy& proxy);

/// The capture's CA (its certificate, subject and thumbprint).
const Capture_ca& Capture_authority(const Capture_proxy& proxy);

/// Waits for the next history request with session values the client
/// makes (after those already taken), until `deadline` or Ctrl+C: nothing
/// then.
std::optional<Captured_link> Wait_for_link(Capture_proxy& proxy, std::chrono::steady_clock::time_point deadline);
