#pragma once
// A page in headless Chromium driven over the DevTools protocol (the
// development viewer page, say): the test calls the page's own functions,
// waits on what the page reports, and takes screenshots. Chromium is stopped
// by its pid.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_coordinator/ws_client.hpp"
#include "quillmere_test/process.hpp"

namespace quillmere_test {

class ViewerBrowser {
 public:
  // Opens `url` in a fresh profile under `dir`. Throws std::runtime_error when
  // the browser or its DevTools endpoint does not come up.
  ViewerBrowser(const std::string& url, const std::filesystem::path& dir);
  ~ViewerBrowser();

  // One DevTools command on the page; throws with the command's error text.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object());
  // The value of a page expression (promises awaited); throws with the page's exception text.
  nlohmann::json evaluate(const std::string& expression);
  // Evaluates `expression` until it is truthy or `limit` passes.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit);
  void screenshot(const std::filesystem::path& png);
  std::string log_tail() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  fake_coordinator::TestWsClient devtools_;
  std::string session_;
  int next_id_ = 1;
};

}  // namespace quillmere_test
