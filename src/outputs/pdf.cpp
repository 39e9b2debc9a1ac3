#include "outputs/pdf.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive.hpp"
#include "base/devtools_pipe.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/url.hpp"
#include "outputs/pdf_browser.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Enough for a command the browser answers at once.
constexpr milliseconds kCommandLimit{15000};

std::string base64_decoded(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // '=' and line breaks
    bits = (bits << 6) | unsigned(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += char((bits >> have) & 0xFF);
    }
  }
  return out;
}

// What an address may be that a page asks for while it is printed: its own
// folder's files and what it carries inline.
bool local_address(std::string_view url) {
  for (std::string_view scheme : {"file:", "data:", "blob:", "about:"})
    if (url.substr(0, scheme.size()) == scheme) return true;
  return false;
}

// The browser of a run: the program, its pipe and its throwaway profile.
struct Browser {
  std::string profile;
  Piped_program program;
  std::unique_ptr<Devtools_pipe> pipe;

  ~Browser() { stop(); }
  void stop() {
    if (pipe && !pipe->Gone()) pipe->Send("Browser.close", json::object(), "");
    End_program(program, milliseconds(3000));
    pipe.reset();
    program = Piped_program();
    if (!profile.empty()) Remove_folder_tree(profile);
    profile.clear();
  }
};

// Every request a page makes that is not of a local file is failed before
// it leaves: the answer the Fetch domain waits for, given on the reader's
// thread.
bool refuse_remote(Devtools_pipe& pipe, const json& event) {
  if (event.value("method", "") != "Fetch.requestPaused") return false;
  const json& params = event.value("params", json::object());
  const std::string id = params.value("requestId", "");
  const std::string url = params.contains("request") ? params["request"].value("url", "") : std::string();
  const std::string session = event.value("sessionId", "");
  if (local_address(url))
    pipe.Send("Fetch.continueRequest", {{"requestId", id}}, session);
  else
    pipe.Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "AccessDenied"}}, session);
  return true;
}

// Starts the browser; empty, else why it did not start.
std::string start_browser(const std::string& path, Browser& b) {
  b.profile = Make_temporary_folder("brenvale-browser-");
  if (b.profile.empty()) return "无法建立临时的浏览器配置文件夹";
  const bool no_sandbox = Runs_as_root();
  std::string why = Start_piped_program(
      path, [&](const Pipe_numbers& pipes) { return Browser_arguments(b.profile, pipes, no_sandbox); }, b.program);
  if (!why.empty()) return why;
  b.pipe = std::make_unique<Devtools_pipe>(b.program, refuse_remote);
  const Devtools_answer version = b.pipe->Call("Browser.getVersion", json::object(), "", milliseconds(30000));
  if (!version.error.empty())
    return version.browser_gone ? "浏览器启动后立即退出（它可能不支持 --remote-debugging-pipe）" : version.error;
  return {};
}

// A tab of its own browser context (its own renderer), attached, with every
// request held for refuse_remote.
struct Tab {
  std::string context, target, session;
};

enum class Printed { Made, Lost, Browser_gone };

struct Printer {
  const Pdf_options& options;
  Browser& browser;
  std::mutex mu;
  std::deque<Pdf_job> queue;
  std::vector<Pdf_job> again;  // in flight when the browser ended
  std::atomic<std::size_t> made{0};

  Devtools_answer call(std::string_view method, const json& params, const std::string& session = {},
                       milliseconds limit = kCommandLimit) {
    return browser.pipe->Call(method, params, session, limit);
  }

  std::string open_tab(Tab& tab) {
    Devtools_answer a = call("Target.createBrowserContext", {{"disposeOnDetach", true}});
    if (!a.error.empty()) return a.error;
    tab.context = a.result.value("browserContextId", "");
    a = call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", tab.context}});
    if (!a.error.empty()) return a.error;
    tab.target = a.result.value("targetId", "");
    a = call("Target.attachToTarget", {{"targetId", tab.target}, {"flatten", true}});
    if (!a.error.empty()) return a.error;
    tab.session = a.result.value("sessionId", "");
    for (const auto& [method, params] : std::vector<std::pair<const char*, json>>{
             {"Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}},
             {"Page.enable", json::object()},
             {"Inspector.enable", json::object()}}) {
      a = call(method, params, tab.session);
      if (!a.error.empty()) return a.error;
    }
    return {};
  }

  void close_tab(Tab& tab) {
    if (browser.pipe->Gone()) return;
    if (!tab.target.empty()) call("Target.closeTarget", {{"targetId", tab.target}}, {}, milliseconds(5000));
    if (!tab.context.empty())
      call("Target.disposeBrowserContext", {{"browserContextId", tab.context}}, {}, milliseconds(5000));
    browser.pipe->Drop_session(tab.session);
    tab = Tab{};
  }

  // Waits for the page's load event; empty, else why it did not come.
  std::string wait_for_load(const Tab& tab, Clock::time_point deadline) {
    for (;;) {
      const std::optional<json> event = browser.pipe->Next_event(tab.session, deadline);
      if (!event) {
        if (browser.pipe->Gone()) return "gone";
        return fmt::format("页面在 {} 秒内没有载入完成", options.page_limit.count() / 1000.0);
      }
      const std::string method = event->value("method", "");
      if (method == "Page.loadEventFired") return {};
      if (method == "Inspector.targetCrashed") return "浏览器显示页面时崩溃";
    }
  }

  // Prints one page into its PDF. Lines about a lost PDF are said here.
  Printed print(Tab& tab, const Pdf_job& job) {
    const Clock::time_point deadline = Clock::now() + options.page_limit;
    auto left = [&] { return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now())); };
    auto lost = [&](const std::string& why) {
      Report_loss(fmt::format("文章《{}》的 PDF 未能生成：{}（页面 {} 已保存）", job.title, why, job.page));
      return Printed::Lost;
    };
    auto failed = [&](const Devtools_answer& a) {
      if (a.browser_gone) return Printed::Browser_gone;
      return lost(a.error == "等待浏览器应答超时"
                      ? fmt::format("页面在 {} 秒内没有打印完成", options.page_limit.count() / 1000.0)
                      : "浏览器报告：" + a.error);
    };
    Devtools_answer a = call("Page.navigate", {{"url", File_address(Absolute_path(job.page))}}, tab.session, left());
    if (!a.error.empty()) return failed(a);
    if (const std::string error = a.result.value("errorText", ""); !error.empty()) return lost("页面无法打开（" + error + "）");
    if (const std::string why = wait_for_load(tab, deadline); !why.empty())
      return why == "gone" ? Printed::Browser_gone : lost(why);
    a = call("Runtime.evaluate",
             {{"expression", Print_preparation_script()}, {"awaitPromise", true}, {"returnByValue", true}},
             tab.session, left());
    if (!a.error.empty()) return failed(a);
    a = call("Page.printToPDF",
             {{"paperWidth", 8.27},
              {"paperHeight", 11.69},
              {"marginTop", 0.6},
              {"marginBottom", 0.6},
              {"marginLeft", 0.55},
              {"marginRight", 0.55},
              {"printBackground", true},
              {"displayHeaderFooter", false},
              {"preferCSSPageSize", false},
              {"generateDocumentOutline", true}},
             tab.session, left());
    if (!a.error.empty()) return failed(a);
    const std::string pdf = base64_decoded(a.result.value("data", ""));
    if (pdf.rfind("%PDF", 0) != 0) return lost("浏览器没有给出 PDF");
    if (std::string why = Save_whole_file(job.pdf, pdf); !why.empty()) {
      Report_loss(fmt::format("文章《{}》的 PDF 保存失败：{}：{}", job.title, job.pdf, why));
      return Printed::Lost;
    }
    return Printed::Made;
  }

  std::optional<Pdf_job> next() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    Pdf_job job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  // One tab's work: pages one after another until none is left, the
  // browser ended or Ctrl+C came.
  void work() {
    Tab tab;
    while (!Interrupted()) {
      std::optional<Pdf_job> job = next();
      if (!job) break;
      if (tab.session.empty()) {
        if (const std::string why = open_tab(tab); !why.empty()) {
          if (browser.pipe->Gone()) {
            std::lock_guard lock(mu);
            again.push_back(std::move(*job));
            break;
          }
          Report_loss(fmt::format("文章《{}》的 PDF 未能生成：浏览器无法打开新标签页（{}）", job->title, why));
          close_tab(tab);
          continue;
        }
      }
      const Printed printed = print(tab, *job);
      if (printed == Printed::Made) made.fetch_add(1);
      if (printed == Printed::Browser_gone) {
        std::lock_guard lock(mu);
        again.push_back(std::move(*job));
        break;
      }
      // A page that failed may have left its renderer busy: the next one
      // gets a tab of its own.
      if (printed == Printed::Lost) close_tab(tab);
    }
    if (!browser.pipe->Gone()) close_tab(tab);
  }
};

}  // namespace

Pdf_options Run_pdf_options() {
  Pdf_options o;
  if (const std::string limit = Environment_value("BRENVALE_PDF_PAGE_LIMIT_MS"); !limit.empty())
    if (const long long ms = std::atoll(limit.c_str()); ms > 0) o.page_limit = milliseconds(ms);
  return o;
}

const std::string& Print_preparation_script() {
  static const std::string script = R"js((async () => {
  const cjk = '"Noto Sans CJK SC", "Noto Serif CJK SC", "Source Han Sans SC", "Microsoft YaHei", "PingFang SC", "SimSun", sans-serif';
  const style = document.createElement('style');
  style.textContent = `@media print {
    html, body { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
    body { font-family: -apple-system, "PingFang SC", "Microsoft YaHei", ${cjk}; }
    img, svg, video, canvas, picture, iframe, .discuss_item { break-inside: avoid; page-break-inside: avoid; }
    img, video { max-height: 245mm !important; object-fit: contain; }
  }`;
  (document.head || document.documentElement).appendChild(style);
  for (const el of document.querySelectorAll('img, iframe')) {
    el.removeAttribute('loading');
    const lazy = el.getAttribute('data-src');
    if (lazy && !el.getAttribute('src')) el.setAttribute('src', lazy);
  }
  // A player's buttons are pictures on paper: a video shows its cover.
  for (const el of document.querySelectorAll('video, audio')) el.removeAttribute('controls');
  for (const el of document.querySelectorAll('[style*="font-family"]'))
    if (el.style.fontFamily) el.style.fontFamily = el.style.fontFamily + ', ' + cjk;
  for (const el of document.querySelectorAll('font[face]')) el.setAttribute('face', el.getAttribute('face') + ',' + cjk);
  for (const el of document.body ? document.body.querySelectorAll('*') : []) {
    const computed = getComputedStyle(el);
    if (computed.position === 'fixed' || computed.position === 'sticky') el.style.setProperty('position', 'static', 'important');
    // A picture drawn as a background is cut at a page's end like a box.
    if (computed.backgroundImage.includes('url(')) el.style.setProperty('break-inside', 'avoid');
  }
  // The publication time, which the page's own script shows only with the
  // platform's scripts at hand: from the time the page names.
  const time = document.getElementById('publish_time');
  if (time && !time.textContent.trim() && /^[0-9]+$/.test(String(window.ct || ''))) {
    const d = new Date(Number(window.ct) * 1000), two = n => String(n).padStart(2, '0');
    time.textContent = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  const images = [...document.images];
  await Promise.all(images.map(i => i.complete ? null : new Promise(done => {
    i.addEventListener('load', done, {once: true});
    i.addEventListener('error', done, {once: true});
  })));
  await Promise.all(images.map(i => i.decode ? i.decode().catch(() => null) : null));
  await document.fonts.ready;
  return images.length;
})())js";
  return script;
}

std::size_t Print_pdfs(const std::string& path, const std::vector<Pdf_job>& jobs, const Pdf_options& options) {
  if (jobs.empty()) return 0;
  Browser browser;
  Printer printer{options, browser, {}, {jobs.begin(), jobs.end()}, {}, {}};
  for (int start = 0; start < 2 && !Interrupted(); ++start) {
    if (std::string why = start_browser(path, browser); !why.empty()) {
      browser.stop();
      std::lock_guard lock(printer.mu);
      for (const Pdf_job& job : printer.queue)
        Report_loss(fmt::format("文章《{}》的 PDF 未能生成：无法启动浏览器 {}：{}", job.title, path, why));
      printer.queue.clear();
      break;
    }
    const int tabs = int(std::min<std::size_t>(std::size_t(std::max(1, options.tabs)), printer.queue.size()));
    std::vector<std::thread> workers;
    for (int i = 0; i < tabs; ++i) workers.emplace_back([&] { printer.work(); });
    for (auto& w : workers) w.join();
    const bool ended = browser.pipe->Gone();
    browser.stop();
    if (!ended || Interrupted()) break;
    // The pages it was printing go first in the next browser.
    for (auto it = printer.again.rbegin(); it != printer.again.rend(); ++it) printer.queue.push_front(std::move(*it));
    printer.again.clear();
    if (printer.queue.empty()) break;
    if (start == 0) Report_note("用于生成 PDF 的浏览器意外退出，已重新启动，继续生成其余的 PDF");
  }
  if (!Interrupted()) {
    for (const Pdf_job& job : printer.again) printer.queue.push_back(job);
    for (const Pdf_job& job : printer.queue)
      Report_loss(fmt::format("文章《{}》的 PDF 未能生成：浏览器重新启动后再次意外退出（页面 {} 已保存）", job.title, job.page));
  }
  return printer.made.load();
}

void Make_pdfs(Archive& archive, const std::string& browser) {
  std::vector<Pdf_job> jobs;
  {
    std::lock_guard lock(archive.mu);
    for (const auto& [file, title] : archive.finished)
      jobs.push_back({archive.folder + file, Pdf_path(archive, file), title});
  }
  if (jobs.empty() || Interrupted()) return;
  const std::size_t made = Print_pdfs(browser, jobs, Run_pdf_options());
  Out(fmt::format("已生成 PDF {} 个（共 {} 篇）\n", made, jobs.size()));
}
