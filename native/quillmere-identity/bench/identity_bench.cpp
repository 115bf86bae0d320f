// The access token is checked before every coordinator request, and every
// session answer is signed: both must stay cheap.
#include <benchmark/benchmark.h>

#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/sim/simulated_token_storage.hpp"

using namespace quillmere_identity;

static void BM_ValidAccessTokenFromCache(benchmark::State& state) {
  auto store = token_store::CachingTokenStorage::wrap(std::make_shared<sim::SimulatedTokenStorage>());
  // {"alg":"none"} . {"exp":4102444800,"sub":"bench-user"} . signature
  (void)store->set("access_token",
                   "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6ImJlbmNoLXVzZXIifQ.c2lnbmF0dXJl");
  auth::AuthSession session("https://coordinator.example", store);
  for (auto _ : state) {
    auto token = session.valid_access_token();
    if (!token || !*token) state.SkipWithError("token not valid");
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_ValidAccessTokenFromCache);

static void BM_SignSessionAnswer(benchmark::State& state) {
  const auto key = crypto::DeviceKeypair::generate();
  const auto id = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.sign_base64(
        crypto::session_respond_message(id, true, "192.168.1.5:9847", std::nullopt, std::string(64, 'a'))));
  }
}
BENCHMARK(BM_SignSessionAnswer);
