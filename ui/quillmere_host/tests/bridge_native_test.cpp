// The UI's half of the bridge against the real quillmere_host_core, with a
// private Secret Service, a private system bus and the fake coordinator: one
// call of each kind crosses the bridge and comes back decoded, and a session
// request the coordinator relays reaches the UI's stream once hosting's mesh runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <unistd.h>

#include "bridge/core_lib.hpp"
#include "event_loop_wait.hpp"
#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "quillmere-identity/tests/support.hpp"
#include "quillmere_test/services.hpp"

// GCC 12's LeakSanitizer crashes scanning the dynamic TLS of a dlopen'ed
// instrumented library; scan without TLS and ignore what only GLib's
// per-thread buffers hold (see the suppressions file).
extern "C" const char* __lsan_default_options() { return "use_tls=0:suppressions=" QM_LSAN_SUPPRESSIONS; }

namespace qb = quillmere_bridge;
namespace fc = fake_coordinator;
using namespace quillmere_host::bridge;

namespace {

class BridgeNative : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ready());
    // The mesh's sleep watch asks the system bus for sleep notices: never the machine's own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
    server.start();
    if (!CoreLib::initialised()) {
      ASSERT_TRUE(CoreLib::init(QM_HOST_CORE));
    }
  }

  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "bridge_native_test";
    static char* argv[] = {name, nullptr};
    app = new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() { delete app; }

  CoreLibApi& api() { return **CoreLib::api(); }

  static inline QCoreApplication* app = nullptr;

  identity_test::PrivateKeyring keyring;
  quillmere_test::DbusSession system_bus;
  fc::Server server;
  fc::IdentityApi coordinator{server};
  fc::SignalRelay relay{server};
};

TEST_F(BridgeNative, OneCallOfEachKindCrossesTheBridge) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto name = api().suggestedDeviceName();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::string(host));

  auto ticket = api().pairStart("My PC", server.base_url());
  ASSERT_TRUE(spin_until([&] { return ticket.isFinished(); }));
  const auto started = ticket.result();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_FALSE(started->pair_id.empty());
  EXPECT_FALSE(started->code.empty());

  auto viewers = api().viewerConnectionStream();
  std::vector<qb::ViewerConnectionEventDto> states;
  viewers.listen({[&](const auto& state) { states.push_back(state); }, nullptr, nullptr});
  ASSERT_TRUE(spin_until([&] { return !states.empty(); }));
  EXPECT_EQ(states.front(), (qb::ViewerConnectionEventDto{false, std::nullopt})) << "the stream starts with the current state";

  // Registered long before the request below can arrive: the mesh starts only after a sign-in.
  auto requests = api().sessionRequestStream();
  std::vector<qb::SessionRequestEventDto> shown;
  requests.listen({[&](const auto& request) { shown.push_back(request); }, nullptr, nullptr});

  auto signed_in = api().pairPoll(started->pair_id, server.base_url());
  ASSERT_TRUE(spin_until([&] { return signed_in.isFinished(); }));
  ASSERT_TRUE(signed_in.result().value_or(false));
  auto mesh = api().startMeshBackground(server.base_url(), std::string("Bridge Host"));
  ASSERT_TRUE(spin_until([&] { return mesh.isFinished(); }));
  const auto device = mesh.result();
  ASSERT_TRUE(device) << device.error().text();
  ASSERT_TRUE(relay.wait_connections(*device, 1));
  ASSERT_TRUE(spin_until([&] { return api().isMeshOnline().value_or(false); })) << "online at the first acknowledgement";

  const std::string viewer = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string request = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(relay.send_from(viewer, *device,
                              R"({"type":"session_request","request_id":")" + request + R"(","from_device_id":")" +
                                  viewer + R"(","from_display_name":"Mini"})"));
  ASSERT_TRUE(spin_until([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, (std::vector<qb::SessionRequestEventDto>{{request, viewer, "Mini", std::nullopt}}));

  // Hosting's stop also ends the mesh: both connections close before this
  // test's coordinator goes (and before the process exits under them).
  auto stopped = api().stopHostSession();
  ASSERT_TRUE(spin_until([&] { return stopped.isFinished(); }));
  EXPECT_FALSE(api().isMeshOnline().value_or(true));
  EXPECT_TRUE(relay.wait_connections(*device, 0));
  EXPECT_TRUE(spin_until([&] { return !coordinator.presence_sessions().back()->open(); }));
}

}  // namespace
