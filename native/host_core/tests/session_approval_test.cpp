// Session requests from prompt to answer: the approval book's states with
// time passed in, and the whole road against the fake coordinator (signed
// answers, trust, the automatic denial, the coordinator-mode media hand-off).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "quillmere_host_core/api/lan_address.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/rtc_config.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace approval = quillmere_host_core::api::session_approval;
namespace qb = quillmere_bridge;
using approval::ApprovalBook;
using quillmere_host_core::testing::PortRecorder;
using quillmere_identity::Uuid;

// The parse result is dereferenced unchecked; every text passed here is a literal that parses.
Uuid uuid(const std::string& text) { return *Uuid::parse(text); }

const Uuid kRequest = uuid("11111111-2222-4333-8444-555555555555");
const Uuid kViewer = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// prompt returns a token, and expire(request, token, now) succeeds only for the latest token of a
// still-pending request whose deadline has been reached. At 59s against a 60s deadline it is
// false. At exactly 90s against the re-prompt's 90s deadline it is true, so the deadline is
// inclusive.
TEST(ApprovalBook, APromptExpiresOnceAtItsDeadlineAndAnAnswerSettlesItInEitherState) {
  ApprovalBook book;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto first = book.prompt(kRequest, kViewer, "Mini", t0 + 60s);
  EXPECT_FALSE(book.expire(kRequest, first, t0 + 59s));
  EXPECT_EQ(book.state(kRequest), ApprovalBook::State::Pending);

  // Prompted again: the earlier prompt's expiry finds nothing to do.
  const auto second = book.prompt(kRequest, kViewer, "Mini 2", t0 + 90s);
  EXPECT_FALSE(book.expire(kRequest, first, t0 + 61s));
  EXPECT_TRUE(book.expire(kRequest, second, t0 + 90s));
  EXPECT_FALSE(book.expire(kRequest, second, t0 + 91s));  // one denial only
  EXPECT_EQ(book.state(kRequest), ApprovalBook::State::Expired);

  // An answer after the expiry still finds the request.
  const auto settled = book.settle(kRequest);
  EXPECT_EQ(settled.device, kViewer);
  EXPECT_EQ(settled.name, "Mini 2");
  EXPECT_EQ(book.state(kRequest), std::nullopt);
  const auto again = book.settle(kRequest);
  EXPECT_FALSE(again.device || again.name);
}

// Each test starts signed in, with a built core, and with the fake coordinator expecting an answer
// for kRequest.
class SessionApproval : public EngineFixture {
 protected:
  void SetUp() override {
    host_device = sign_in();
    make_core();
    coordinator.expect_answer(kRequest.to_string());
  }

  std::int64_t open_stream() {
    const auto port = PortRecorder::instance().open_port();
    core->approvals.hub.add_stream(approval::RequestSink(port));
    return port;
  }

  // A request arrives as the signalling listener hands it over.
  bool arrive(const std::string& name = "Mini", std::optional<std::string> platform = "macos",
              const Uuid& request = kRequest) {
    // The listener's order is repeated here: a trusted requester is answered at once, and only
    // otherwise is the request shown. The return value says which path was taken.
    boost::asio::any_io_executor executor = runtime.get_executor();
    if (core->approvals.auto_approve_if_trusted(executor, session(), request, kViewer, name)) return true;
    core->approvals.emit_session_request(executor, session(), request, kViewer, name, platform);
    return false;
  }

  // The helper waits for at least the wanted number of answers, records a failure on timeout, and
  // still returns whatever arrived. Every answer must be verified. All answers are returned, so
  // index 1 is the second post.
  std::vector<nlohmann::json> answers(std::size_t wanted) {
    EXPECT_TRUE(quillmere_test::wait_until([&] { return coordinator.answers().size() >= wanted; }));
    std::vector<nlohmann::json> out;
    for (const auto& answer : coordinator.answers()) {
      EXPECT_TRUE(answer.verified) << answer.body;
      out.push_back(nlohmann::json::parse(answer.body));
    }
    return out;
  }

  std::vector<std::string> file_lines(const std::string& name) {
    // A missing file leaves the stream failed and returns no lines, which is how the tests check
    // that nothing was trusted.
    std::ifstream in(data.path() / "quillmere" / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The id is a string so that a test can pass one that does not parse.
  approval::ApiResult<void> respond(bool approved, std::string id = kRequest.to_string()) {
    return run(core->approvals.respond_session_request(std::move(id), approved, std::nullopt));
  }

  std::string host_device;
};

TEST_F(SessionApproval, AnUntrustedRequestIsShownAndTheUsersApprovalPostsASignedLanAnswerAndRecordsTrust) {
  const auto port = open_stream();
  EXPECT_FALSE(arrive("Mini", std::nullopt));
  const auto item = PortRecorder::instance().wait_for(port);
  ASSERT_TRUE(item);
  qb::Reader in{std::span<const std::uint8_t>(*item).subspan(1)};
  qb::SessionRequestEventDto event;
  ASSERT_TRUE(qb::decode(in, event));
  EXPECT_EQ(event, (qb::SessionRequestEventDto{kRequest.to_string(), kViewer.to_string(), "Mini", std::nullopt}));

  auto answered = respond(true);
  ASSERT_TRUE(answered) << answered.error();
  const auto posted = answers(1);
  ASSERT_EQ(posted.size(), 1u);
  const auto& answer = posted[0];
  EXPECT_EQ(answer["approved"], true);
  // The addresses are compared after passing through lan_reachable_addr, the same mapping the
  // answer uses, rather than as literal loopback addresses.
  EXPECT_EQ(answer["control_addr"], approval::lan_reachable_addr("127.0.0.1:9847"));
  EXPECT_EQ(answer["media_addr"], approval::lan_reachable_addr("127.0.0.1:9848"));
  EXPECT_EQ(answer["device_id"], host_device);
  // The posted session key must parse from hex, and its id must already be authorized on the LAN
  // side.
  const auto key = quillmere_network::lan_auth::SessionKey::from_hex(answer["session_key"].get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_TRUE(quillmere_network::lan_auth::authorized_key(key->id()));
  EXPECT_TRUE(capture.contains("session " + kRequest.to_string() + " approved — control "));

  // One approval records both the viewer's device and the signed-in account.
  EXPECT_EQ(file_lines("trusted_devices"), std::vector<std::string>{kViewer.to_string()});
  EXPECT_EQ(file_lines("trusted_accounts"), std::vector<std::string>{"owner@example.com"});
}

TEST_F(SessionApproval, ATrustedDeviceOrAccountIsApprovedWithoutAPromptAndTheDeviceAddsTheAccount) {
  const auto port = open_stream();
  core->trust.add_device(kViewer);
  EXPECT_TRUE(arrive("Mini"));
  EXPECT_EQ(answers(1).at(0)["approved"], true);
  EXPECT_EQ(file_lines("trusted_accounts"), std::vector<std::string>{"owner@example.com"});
  EXPECT_TRUE(capture.contains("trusted Device " + kViewer.to_string() + " (Mini) — approved without prompt"));

  // Now the account alone is enough, whichever device asks.
  std::filesystem::remove(data.path() / "quillmere" / "trusted_devices");
  EXPECT_TRUE(arrive("Mini"));
  EXPECT_EQ(answers(2).size(), 2u);
  EXPECT_TRUE(capture.contains("trusted Account"));
  // Neither request reached the stream: both were approved without a prompt.
  EXPECT_TRUE(PortRecorder::instance().messages(port).empty());
}

TEST_F(SessionApproval, NobodyAnsweringDeniesAfterTheExpiryAndALateAnswerIsStillCarriedOut) {
  // Nobody responds here, so the expiry posts a denial with a null session_key.
  EXPECT_FALSE(arrive());
  const auto denied = answers(1);
  EXPECT_EQ(denied.at(0)["approved"], false);
  EXPECT_TRUE(denied.at(0)["session_key"].is_null());
  EXPECT_TRUE(capture.contains("session " + kRequest.to_string() + " from Mini expired (60s timeout) — auto-deny"));

  // A late approval is still posted as a second answer, after the denial.
  ASSERT_TRUE(respond(true));
  const auto both = answers(2);
  EXPECT_EQ(both.at(1)["approved"], true);
}

TEST_F(SessionApproval, AnAnswerInTimeIsTheOnlyPostAndABadIdPostsNothing) {
  const Uuid later = uuid("22222222-3333-4444-8555-666666666666");
  coordinator.expect_answer(later.to_string());
  EXPECT_FALSE(arrive());
  ASSERT_TRUE(respond(false));
  EXPECT_TRUE(capture.contains("session " + kRequest.to_string() + " denied by host"));
  // A request prompted after the answer expires after the first one would have:
  // once its denial is in, the first one's expiry is known to have posted nothing.
  EXPECT_FALSE(arrive("Tab", std::nullopt, later));
  const auto posted = answers(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(coordinator.answers()[1].request_id, later.to_string());
  EXPECT_TRUE(file_lines("trusted_devices").empty());

  // A malformed id fails before anything is posted; the answer count stays at two.
  const auto bad = respond(true, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(coordinator.answers().size(), 2u);
}

TEST_F(SessionApproval, InTheCoordinatorModeAnApprovalStartsMediaForTheDeviceWithItsTurnCredentials) {
  namespace rtc = quillmere_network::rtc_config;
  run(core->engine.start_host_session(std::nullopt, std::nullopt, std::nullopt, "cloud"));
  // 5,000,000 kbps becomes 5,000,000,000 bits, which exceeds 4294967295. The cap checked below is
  // therefore the saturated maximum.
  coordinator.set_turn(R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c","ttl_secs":600,"max_bitrate_kbps":5000000})");
  EXPECT_FALSE(arrive());
  ASSERT_TRUE(respond(true));
  const auto answer = answers(1).at(0);
  // In the coordinator mode the answer carries no media address; media is started through the
  // coordinator instead.
  EXPECT_TRUE(answer["media_addr"].is_null());
  ASSERT_EQ(media->cloud.size(), 1u);
  const auto& config = media->cloud[0];
  EXPECT_EQ(config.peer_device_id.to_string(), kViewer.to_string());
  EXPECT_EQ(config.local_device_id.to_string(), host_device);
  EXPECT_EQ(config.coordinator_base_url, server.base_url());
  ASSERT_TRUE(config.token_provider);
  EXPECT_EQ(rtc::relay_bitrate_cap(), 4294967295u);
  ASSERT_EQ(rtc::rtc_configuration().ice_servers.back().urls, std::vector<std::string>{"turn:127.0.0.1:3478"});

  // The provider fetches a token from the signed-in session.
  const auto provider = config.token_provider;
  // The provider is awaited on the test runtime and must return a non-empty token from the
  // signed-in session.
  auto token = run((*provider)());
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(token->empty());

  // The device is trusted now. Without TURN the earlier overrides go, and a
  // missing engine only reaches the log.
  coordinator.set_turn(std::nullopt);
  media->engine_installed = false;
  EXPECT_TRUE(arrive());
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return capture.contains("cloud media spawn failed: host video engine not started"); }));
  EXPECT_EQ(rtc::relay_bitrate_cap(), std::nullopt);
  for (const auto& server_entry : rtc::rtc_configuration().ice_servers) EXPECT_TRUE(server_entry.username.empty());

  // An answer for a request the hub no longer holds: approved, but no media.
  ASSERT_TRUE(respond(true));
  EXPECT_TRUE(capture.contains("session " + kRequest.to_string() + ": requesting device unknown — no media"));
  // The count stays at two: the entry added by the trusted arrival above, and none for this
  // answer.
  EXPECT_EQ(media->cloud.size(), 2u);
}

// The conversion multiplies by 1000: 2500 kbps gives 2,500,000. 5,000,000 kbps would give
// 5,000,000,000, which is clamped to the largest 32-bit unsigned value.
TEST(RelayCap, KilobitsBecomeBitsSaturatingAtTheLimit) {
  EXPECT_EQ(approval::relay_cap_bits(2500), 2'500'000u);
  EXPECT_EQ(approval::relay_cap_bits(5'000'000), 4'294'967'295u);
}

}  // namespace
