/*
 * Drives a headless Chromium through its DevTools protocol for tests. The constructor starts the
 * browser on url and reads the port file it writes. It then opens the WebSocket, finds the page
 * target for url, attaches to it and enables Runtime. evaluate, wait_for and screenshot all go
 * through call with the stored session id, so they need a finished constructor. call matches
 * answers by a rising id and drops everything else, so events are never kept. The destructor
 * closes the socket before stopping the browser.
 */
#include "quillmere_test/viewer_browser.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A missing file reads as an empty string, which the port-file poll treats as not ready yet.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("screenshot is not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the zero bytes that stand for padding, so each trailing '=' takes one
  // byte back off: "QQ==" decodes to 3 bytes and is cut to 1.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

ViewerBrowser::ViewerBrowser(const std::string& url, const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  ProcessOptions options;
  options.log = dir_ / "chromium.log";
  // Chromium's own temporary folders go in the test's folder: a browser that is
  // killed cannot remove them, and in /tmp they would outlive the test.
  options.env = {{"TMPDIR", dir_.string()}};
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                               "--allow-loopback-in-peer-connection",
                               "--disable-features=WebRtcHideLocalIpsWithMdns", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--no-first-run",
                               "--window-size=1280,900", "--remote-debugging-port=0",
                               "--user-data-dir=" + (dir_ / "profile").string(), url},
      options);
  // The browser writes its DevTools port and path once it listens.
  const auto port_file = dir_ / "profile" / "DevToolsActivePort";
  std::string port, path;
  const bool listening = wait_until(
      [&] {
        std::istringstream lines(read_file(port_file));
        // The first line is the port and the second the path. Requiring a non-empty path skips a
        // file that was read while half written.
        return std::getline(lines, port) && std::getline(lines, path) && !path.empty();
      },
      60s);
  if (!listening) throw std::runtime_error("Chromium did not open its DevTools endpoint: " + log_tail());
  if (auto error = devtools_.connect("ws://127.0.0.1:" + port + path); !error.empty()) {
    throw std::runtime_error("DevTools connection failed: " + error);
  }
  std::string target;
  wait_until(
      [&] {
        const json targets = call("Target.getTargets");
        // Polls until a page whose URL starts with url is listed; a later match in the list
        // overwrites an earlier one.
        for (const auto& info : targets["targetInfos"]) {
          if (info["type"] == "page" && info["url"].get<std::string>().starts_with(url)) target = info["targetId"];
        }
        return !target.empty();
      },
      30s);
  if (target.empty()) throw std::runtime_error("the viewer page did not open");
  // Sent while session_ is still empty, so this goes to the browser itself. With flatten, the
  // session's traffic shares this socket under a sessionId field, which call adds from now on.
  session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
  call("Runtime.enable");
}

ViewerBrowser::~ViewerBrowser() {
  devtools_.close(1s);
  process_->stop();
}

json ViewerBrowser::call(const std::string& method, json params) {
  const int id = next_id_++;
  json command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_.empty()) command["sessionId"] = session_;
  if (!devtools_.send_text(command.dump())) throw std::runtime_error(method + ": DevTools connection lost");
  for (;;) {
    auto frame = devtools_.read(60s);
    if (!frame) throw std::runtime_error(method + ": no answer from the browser");
    json message = json::parse(frame->data, nullptr, false);
    // Events carry no id and are dropped, as are answers to other commands. Frames that are not
    // JSON parse as discarded and are dropped too.
    if (!message.is_object() || message.value("id", 0) != id) continue;  // events and other answers
    if (message.contains("error")) throw std::runtime_error(method + ": " + message["error"].dump());
    return message["result"];
  }
}

json ViewerBrowser::evaluate(const std::string& expression) {
  const json result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true},
                                                {"returnByValue", true}});
  if (result.contains("exceptionDetails")) {
    const auto& details = result["exceptionDetails"];
    const std::string text = details.contains("exception") && details["exception"].contains("description")
                                 ? details["exception"]["description"].get<std::string>()
                                 : details.value("text", "exception");
    throw std::runtime_error(expression + ": " + text);
  }
  // A result without a value, such as undefined, gives JSON null.
  return result["result"].value("value", json());
}

bool ViewerBrowser::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // Promise.resolve accepts a plain value or a promise, and !!v maps any truthy value to
        // true, so a non-empty string counts as done.
        const json value = evaluate("Promise.resolve(" + expression + ").then((v) => !!v)");
        return value.is_boolean() && value.get<bool>();
      },
      limit);
}

void ViewerBrowser::screenshot(const std::filesystem::path& png) {
  const json shot = call("Page.captureScreenshot", {{"format", "png"}});
  std::ofstream(png, std::ios::binary) << unbase64(shot["data"].get<std::string>());
}

std::string ViewerBrowser::log_tail() const {
  const std::string text = read_file(dir_ / "chromium.log");
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace quillmere_test
