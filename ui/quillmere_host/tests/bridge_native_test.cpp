// The UI's half of the bridge against the real quillmere_host_core, with a
// private Secret Service and the fake coordinator: one call of each kind
// crosses the bridge and comes back decoded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <unistd.h>

#include "bridge/core_lib.hpp"
#include "event_loop_wait.hpp"
#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "quillmere-identity/tests/support.hpp"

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
  fc::Server server;
  fc::IdentityApi coordinator{server};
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
}

}  // namespace
