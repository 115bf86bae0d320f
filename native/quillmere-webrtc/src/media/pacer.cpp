#include "quillmere_webrtc/pacer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_webrtc::pacer {

namespace asio = boost::asio;

std::shared_ptr<Pacer> Pacer::create(std::shared_ptr<Clock> clock, Sleep sleep) {
  return std::shared_ptr<Pacer>(new Pacer(std::move(clock), std::move(sleep)));
}

Clock::TimePoint Pacer::admit(std::size_t bytes, std::uint32_t rate) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  // An idle period builds up no credit: a late slot starts now.
  const auto start = next_ && *next_ > now ? *next_ : now;
  const double seconds = static_cast<double>(bytes) * 8.0 / (static_cast<double>(rate) * kRateFactor);
  next_ = start + std::chrono::round<Clock::Duration>(std::chrono::duration<double>(seconds));
  return start;
}

std::optional<Clock::TimePoint> Pacer::next() const {
  std::lock_guard lock(mutex_);
  return next_;
}

asio::awaitable<void> Pacer::sleep(Clock::Duration duration) const {
  if (sleep_) {
    co_await sleep_(duration);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<RtpResult<std::size_t>> PacedWriter::write(const RtpPacket& packet, const Attributes& attributes) {
  // Only the fixed header counts: extensions and CSRCs are small next to the payload.
  const std::size_t bytes = packet.payload.size() + kRtpFixedHeaderSize;
  if (const std::uint32_t rate = pacer_->rate_bps(); rate != 0) {
    const auto start = pacer_->admit(bytes, rate);
    // A booked slot is kept even if this write is cancelled while it waits.
    const auto wait = start - (pacer_->clock().now() + kLead);
    if (wait > Clock::Duration::zero()) co_await pacer_->sleep(wait);
  }
  co_return co_await next_->write(packet, attributes);
}

std::shared_ptr<RtpWriter> PacerInterceptor::bind_local_stream(const StreamInfo&, std::shared_ptr<RtpWriter> writer) {
  return std::make_shared<PacedWriter>(pacer_, std::move(writer));
}

RtpResult<std::shared_ptr<Interceptor>> PacerBuilder::build(std::string_view) {
  return std::make_shared<PacerInterceptor>(pacer_);
}

}  // namespace quillmere_webrtc::pacer
