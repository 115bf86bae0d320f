// STUN and TURN server URLs and their lookup before the ICE agent is built.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ice/servers.hpp"

namespace quillmere_webrtc::ice {
namespace {

using namespace std::chrono_literals;

// The default ports are 3478 for stun and turn and 5349 for turns. The transport query picks TURN
// over UDP or TCP and is matched without regard to case. Brackets around an IPv6 address are
// removed from the host. Port 0, a port over 65535, an empty port, user info, other schemes and
// other transports are all refused.
TEST(ServerUrl, ParsesEveryTransportAndRefusesTheRest) {
  struct Case {
    const char* url;
    std::optional<ServerUrl> parsed;
  };
  const Case cases[] = {
      {"stun:stun.example.org", ServerUrl{ServerKind::Stun, "stun.example.org", 3478}},
      {"stun:stun.example.org:19302", ServerUrl{ServerKind::Stun, "stun.example.org", 19302}},
      {"turn:10.0.0.1", ServerUrl{ServerKind::TurnUdp, "10.0.0.1", 3478}},
      {"turn:10.0.0.1:3479?transport=udp", ServerUrl{ServerKind::TurnUdp, "10.0.0.1", 3479}},
      {"turn:relay.example.org?transport=TCP", ServerUrl{ServerKind::TurnTcp, "relay.example.org", 3478}},
      {"turns:relay.example.org", ServerUrl{ServerKind::TurnTls, "relay.example.org", 5349}},
      {"turns:relay.example.org:443?transport=tcp", ServerUrl{ServerKind::TurnTls, "relay.example.org", 443}},
      {"turn:[::1]:3478", ServerUrl{ServerKind::TurnUdp, "::1", 3478}},
      {"turns:relay.example.org?transport=udp", std::nullopt},  // TLS is over TCP only
      {"stun:stun.example.org?transport=tcp", std::nullopt},
      {"turn:relay.example.org?transport=sctp", std::nullopt},
      {"turn:relay.example.org:0", std::nullopt},
      {"turn:relay.example.org:70000", std::nullopt},
      {"turn:relay.example.org:", std::nullopt},
      {"turn:", std::nullopt},
      {"turn:user@relay.example.org", std::nullopt},
      {"https://relay.example.org", std::nullopt},
  };
  // The URL is streamed into the failure message, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(parse_server_url(c.url), c.parsed) << c.url;
}

// A lookup whose names answer at once, never, or only when the test lets them.
struct ScriptedLookup : std::enable_shared_from_this<ScriptedLookup> {
  // The mutex guards released, and the condition variable wakes the blocked slow lookup when
  // release() sets it.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Atomic because resolve_servers may run lookups on other threads.
  std::atomic<int> calls{0};
  // Set only after release(), so reading false proves the resolver returned without waiting.
  std::atomic<bool> slow_answered{false};

  // "slow.test" blocks until release(), "fast.test" answers at once, and any other name gets no
  // address.
  Lookup lookup() {
    // Shared: the slow lookup's thread outlives the call that started it.
    return [self = shared_from_this()](const std::string& host) -> std::optional<std::string> {
      // Counted before the name is checked, so slow and unresolvable names also count toward
      // calls.
      ++self->calls;
      if (host == "slow.test") {
        std::unique_lock lock(self->mutex);
        // The predicate covers both spurious wakeups and a release() that happens before the wait
        // starts.
        self->released_cv.wait(lock, [&] { return self->released; });
        self->slow_answered = true;
        return "127.0.0.9";
      }
      if (host == "fast.test") return "127.0.0.5";
      return std::nullopt;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

// "gone.test" has no address, "slow.test" outlasts the limit, and the "ftp:" URL is not a server
// URL, so the other three servers are the ones kept. They come back in the order they are listed.
TEST(ResolveServers, AHangingNameCostsOnlyTheLimitAndIsLeftOut) {
  auto script = std::make_shared<ScriptedLookup>();
  const std::vector<IceServer> servers = {
      {{"stun:slow.test", "stun:gone.test", "stun:fast.test:19302"}, "", ""},
      {{"turn:fast.test?transport=tcp", "turns:127.0.0.1:5349", "ftp:fast.test"}, "user", "secret"},
  };
  // The slow lookup is still blocked when this returns, because the 300 ms limit ends the wait.
  const auto resolved = resolve_servers(servers, 300ms, script->lookup());
  // Came back while the slow lookup was still waiting to be answered.
  EXPECT_FALSE(script->slow_answered);
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0].kind, ServerKind::Stun);
  EXPECT_EQ(resolved[0].ip, "127.0.0.5");
  EXPECT_EQ(resolved[0].port, 19302);
  EXPECT_EQ(resolved[1].kind, ServerKind::TurnTcp);
  EXPECT_EQ(resolved[1].host, "fast.test");
  EXPECT_EQ(resolved[1].ip, "127.0.0.5");
  EXPECT_EQ(resolved[1].username, "user");
  EXPECT_EQ(resolved[1].credential, "secret");
  EXPECT_EQ(resolved[2].kind, ServerKind::TurnTls);
  EXPECT_EQ(resolved[2].ip, "127.0.0.1");
  // "fast.test" appears in two URLs but is looked up once, and the IP literal needs no lookup,
  // which leaves slow, gone and fast.
  EXPECT_EQ(script->calls, 3);  // one lookup per name, none for the literal
  // Unblocks the slow lookup so its thread can finish. The shared_ptr it captured keeps the script
  // alive after the test ends.
  script->release();
}

}  // namespace
}  // namespace quillmere_webrtc::ice
