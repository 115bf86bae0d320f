/*
 * Serves the browser viewer's page files and its /viewer endpoints on a shared fake coordinator
 * server, keeping everything the handlers need in one State held by a shared_ptr. Every route
 * captures only a weak_ptr to that State, so a route still registered after the DevViewer is gone
 * answers 404 with an empty body instead of touching freed memory. Sign-in mints a bearer token
 * mapped to a new viewer device id, and later calls resolve the token back to that id. A session
 * request is recorded under a fresh request id, announced to the IdentityApi and relayed to the
 * host; the host's answer then comes back through IdentityApi's answer callback and is relayed to
 * the viewer. One mutex guards the token and request maps.
 */
#include "dev_viewer/dev_viewer.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_base/random.hpp"

namespace dev_viewer {
namespace {

using fake_coordinator::Request;
using fake_coordinator::Response;
using json = nlohmann::json;

// Every error body has the same shape, {"error": message}, so the page can read any failure the
// same way.
Response json_response(int status, const json& body) { return Response{status, body.dump()}; }
Response error_response(int status, const std::string& message) { return json_response(status, {{"error", message}}); }

// Strips the 7-character "Bearer " prefix, so "Bearer abc" gives "abc"; a missing header or
// another scheme gives an empty string, which never matches a token because issued tokens all
// start with "viewer-".
std::string bearer(const Request& request) {
  const std::string header = request.header("authorization");
  return header.starts_with("Bearer ") ? header.substr(7) : std::string();
}

// A missing member or one that is not a string reads as empty, so {"email": 7} is handled exactly
// like an absent email.
std::string member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string normalised_email(std::string_view email) {
  return quillmere_base::ascii::to_lower(quillmere_base::ascii::trim(email));
}

// The page's files by request path: nothing outside this list is ever read.
const std::map<std::string, std::pair<std::string, std::string>>& page_files() {
  // Only these keys are ever routed, and serve_file looks up nothing else, so its at() cannot
  // throw; "/" and "/index.html" both serve index.html.
  static const std::map<std::string, std::pair<std::string, std::string>> files{
      {"/", {"index.html", "text/html; charset=utf-8"}},
      {"/index.html", {"index.html", "text/html; charset=utf-8"}},
      {"/viewer.js", {"viewer.js", "text/javascript; charset=utf-8"}},
      {"/codec.js", {"codec.js", "text/javascript; charset=utf-8"}},
  };
  return files;
}

}  // namespace

struct DevViewer::State {
  fake_coordinator::SignalRelay* relay;
  fake_coordinator::IdentityApi* identity;
  DevViewerOptions options;
  std::mutex mutex;
  // Tokens are added on every sign-in and never removed, so earlier tokens stay valid alongside
  // new ones.
  std::map<std::string, std::string> viewers;  // access token → viewer device id
  struct Requested {
    std::string viewer_device;
    std::string host_device;
  };
  std::map<std::string, Requested> requests;  // by request id

  // Takes the same mutex that sign_in holds while writing, so a lookup never races an insert into
  // the map.
  std::optional<std::string> viewer_of(const Request& request) {
    std::lock_guard lock(mutex);
    auto it = viewers.find(bearer(request));
    if (it == viewers.end()) return std::nullopt;
    return it->second;
  }

  // The file is read again on every request, and "no-store" keeps the browser from caching it; a
  // listed file that is missing from page_dir gives a 404 that names it.
  Response serve_file(const std::string& path) const {
    const auto& [name, type] = page_files().at(path);
    std::ifstream in(options.page_dir / name, std::ios::binary);
    if (!in) return error_response(404, "page file missing: " + name);
    std::ostringstream body;
    body << in.rdbuf();
    return Response{200, body.str(), type, {{"cache-control", "no-store"}}};
  }

  Response sign_in(const json& body) {
    if (normalised_email(member(body, "email")) != normalised_email(options.account_email)) {
      return error_response(401, "unknown account");
    }
    // 16 random bytes written as 32 lowercase hex digits after the "viewer-" prefix; each sign-in
    // also gets its own new device id.
    const std::string token = "viewer-" + quillmere_base::hex::lower(quillmere_base::secure_random(16));
    const std::string device = fake_coordinator::random_uuid();
    {
      std::lock_guard lock(mutex);
      viewers[token] = device;
    }
    return json_response(200, {{"access_token", token}, {"device_id", device},
                               {"email", normalised_email(options.account_email)}});
  }

  // Lists every host-role device the IdentityApi knows about; a host counts as online while the
  // relay reports at least one connection for its id.
  Response hosts() const {
    json list = json::array();
    for (const auto& device : identity->devices()) {
      if (device.role != "host") continue;
      list.push_back({{"id", device.id}, {"display_name", device.display_name},
                      {"online", relay->connections(device.id) > 0}});
    }
    return json_response(200, {{"hosts", list}});
  }

  Response request_session(const std::string& viewer, const json& body) {
    const std::string host = member(body, "host_device_id");
    if (host.empty()) return error_response(400, "host_device_id required");
    const std::string request_id = fake_coordinator::random_uuid();
    {
      std::lock_guard lock(mutex);
      requests[request_id] = {viewer, host};
    }
    identity->expect_answer(request_id);
    const json request{{"type", "session_request"},
                       {"request_id", request_id},
                       {"from_device_id", viewer},
                       {"from_display_name", options.display_name},
                       {"from_platform", "web"}};
    // send_from fails when the host has no open connection, which gives 409; the request recorded
    // above is kept even then.
    if (!relay->send_from(viewer, host, request.dump())) return error_response(409, "host offline");
    return json_response(200, {{"request_id", request_id}});
  }

  // Answers with an unknown request id are dropped. The pair is copied out under the lock, and the
  // relay is called after the lock is released. The body is parsed without exceptions, and
  // anything other than an object whose "approved" is true counts as a refusal.
  void forward_answer(const fake_coordinator::SessionAnswer& answer) {
    Requested requested;
    {
      std::lock_guard lock(mutex);
      auto it = requests.find(answer.request_id);
      if (it == requests.end()) return;
      requested = it->second;
    }
    const json body = json::parse(answer.body, nullptr, false);
    const bool approved = body.is_object() && body.value("approved", false);
    const json message{{"type", "session_answer"}, {"request_id", answer.request_id}, {"approved", approved}};
    // Sent as if from the host, so the viewer sees from_device_id set to the host's id.
    relay->send_from(requested.host_device, requested.viewer_device, message.dump());
  }
};

DevViewer::DevViewer(fake_coordinator::Server& server, fake_coordinator::SignalRelay& relay,
                     fake_coordinator::IdentityApi& identity, DevViewerOptions options)
    : state_(std::make_shared<State>()) {
  state_->relay = &relay;
  state_->identity = &identity;
  state_->options = std::move(options);
  identity.set_answer_email(normalised_email(state_->options.account_email));
  // The identity side is told which email to answer with and that pairings must wait for a
  // confirmation, which /viewer/pair/confirm supplies.
  identity.set_pair_confirmation(true);

  std::weak_ptr<State> weak = state_;
  for (const auto& [path, file] : page_files()) {
    server.route("GET", path, [weak, path](const Request&) {
      auto s = weak.lock();
      return s ? s->serve_file(path) : Response{404, ""};
    });
  }
  server.route("GET", "/viewer/account", [weak](const Request&) {
    auto s = weak.lock();
    if (!s) return Response{404, ""};
    return json_response(200, {{"email", normalised_email(s->options.account_email)}});
  });
  // Handlers for the viewer's own calls: a JSON body where one is sent, and the
  // viewer's token for all but sign-in.
  auto viewer_call = [&server, weak](const std::string& method, const std::string& path, bool signed_in,
                                     std::function<Response(State&, const std::string&, const json&)> handler) {
    server.route(method, path, [weak, method, signed_in, handler](const Request& request) {
      auto s = weak.lock();
      if (!s) return Response{404, ""};
      json body = json::object();
      if (method == "POST") {
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return error_response(400, "invalid body");
      }
      std::string viewer;
      if (signed_in) {
        auto found = s->viewer_of(request);
        if (!found) return error_response(401, "unauthorized");
        viewer = *found;
      }
      return handler(*s, viewer, body);
    });
  };
  viewer_call("POST", "/viewer/sign-in", false, [](State& s, const std::string&, const json& body) {
    return s.sign_in(body);
  });
  viewer_call("GET", "/viewer/hosts", true, [](State& s, const std::string&, const json&) { return s.hosts(); });
  viewer_call("POST", "/viewer/pair/confirm", true, [](State& s, const std::string&, const json& body) {
    // The code is trimmed and lowercased first, so " ABC123 " matches a pairing whose code is
    // "abc123"; success is 204 with an empty body.
    return s.identity->confirm_pair(quillmere_base::ascii::to_lower(quillmere_base::ascii::trim(member(body, "code"))))
               ? Response{204, "", ""}
               : error_response(404, "unknown or expired pair code");
  });
  viewer_call("POST", "/viewer/sessions", true, [](State& s, const std::string& viewer, const json& body) {
    return s.request_session(viewer, body);
  });
  identity.on_answer([weak](const fake_coordinator::SessionAnswer& answer) {
    if (auto s = weak.lock()) s->forward_answer(answer);
  });
}

// Clears the answer callback, which dereferences identity, so the IdentityApi must outlive this
// DevViewer.
DevViewer::~DevViewer() { state_->identity->on_answer(nullptr); }

}  // namespace dev_viewer
