#pragma once
// The development coordinator's browser viewer: the page (web/) and the few
// endpoints it needs beside the coordinator's own, on a fake_coordinator::Server.
//
//   DevViewer viewer(server, relay, identity, {.page_dir = "tests/dev_viewer/web"});
//
// Endpoints (bodies compact JSON; /viewer/* but sign-in and account take the
// viewer's bearer token):
//   GET  / /index.html /viewer.js /codec.js   the page (only these files)
//   GET  /viewer/account                      {"email"}: the one account
//   POST /viewer/sign-in {"email"}            {"access_token","device_id","email"}; 401 for another account
//   GET  /viewer/hosts                        {"hosts":[{"id","display_name","online"}]}: the account's
//                                             host devices, online while one listens on /signal
//   POST /viewer/pair/confirm {"code"}        204 once a host's pairing with that code is confirmed; 404
//   POST /viewer/sessions {"host_device_id"}  {"request_id"}: a session request relayed to the host's
//                                             /signal connections; 409 when none is open
// The host's answer to a request reaches the viewer's own /signal connection as
//   {"from_device_id":HOST,"message":{"type":"session_answer","request_id","approved"}}
// and offer, answer and candidates then travel through the relay as for any device.
#include <filesystem>
#include <memory>
#include <string>

#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"

namespace dev_viewer {

struct DevViewerOptions {
  std::filesystem::path page_dir;
  std::string account_email = "dev@quillmere.test";
  std::string display_name = "Browser viewer";  // shown in the host's approval dialog
};

class DevViewer {
 public:
  DevViewer(fake_coordinator::Server& server, fake_coordinator::SignalRelay& relay,
            fake_coordinator::IdentityApi& identity, DevViewerOptions options);
  ~DevViewer();
  DevViewer(const DevViewer&) = delete;
  DevViewer& operator=(const DevViewer&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dev_viewer
