// Packets per second on one core through the whole send path: H.264
// packetisation, the interceptor chain with the pacer at rate 0, SRTP and a
// UDP send to 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>

#include "media/h264_packetizer.hpp"
#include "media/rtp_session.hpp"
#include "quillmere_webrtc/pacer.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillmere_webrtc;
using Bytes = std::vector<std::uint8_t>;

void BM_SendPath(benchmark::State& state) {
  // A sink socket on loopback that nobody reads: the kernel drops what overflows.
  const int sink = socket(AF_INET, SOCK_DGRAM, 0);
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len);
  connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  auto clock = quillmere_base::Clock::system();
  auto pacer = pacer::Pacer::create(clock);  // rate 0: packets pass at once
  InterceptorRegistry registry;
  media::register_default_interceptors(registry, std::make_shared<pacer::PacerBuilder>(pacer), clock);
  auto session = *media::RtpSession::create(clock, registry, [out](std::span<const std::uint8_t> d) {
    return send(out, d.data(), d.size(), MSG_DONTWAIT) >= 0 || errno == EAGAIN || errno == ENOBUFS;
  });
  Bytes material(media::SrtpKeys::export_length(media::SrtpProfile::AeadAes128Gcm));
  std::iota(material.begin(), material.end(), 1);
  (void)session->start_srtp(*media::SrtpKeys::from_dtls_export(media::SrtpProfile::AeadAes128Gcm, material, false));
  auto sender = session->add_video_sender();
  (void)session->bind_video_sender(sender, {102, "0", 4, 3, {"nack", "nack pli", "transport-cc"}});

  // A 20 Mbps-sized frame at 60 fps: about 42 KB, 35 packets.
  Bytes au = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 42'000; ++i) au.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  const auto packets = media::packetize_h264(au).size();

  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await sender->write_sample(au, std::chrono::milliseconds(16)); },
                   asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets));
  state.counters["packets_per_frame"] = static_cast<double>(packets);
  session->close();
  close(out);
  close(sink);
}
BENCHMARK(BM_SendPath)->Unit(benchmark::kMicrosecond);

}  // namespace
