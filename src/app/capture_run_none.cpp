// -capture in a build without the capture proxy's TLS (the Windows build,
// until its TLS library is built with the others): one line, nothing done.
#include "app/capture_run.hpp"

#include "base/report.hpp"

void Capture_collect(MainConf&) {
  Report_loss("此版本的程序不含抓取代理（-capture）：请给出历史消息链接后再运行");
}
