/*
 * Coroutine that drains RTCP batches from the video sender until read_rtcp yields nothing. Each
 * batch feeds transport NACKs and receiver-report blocks to the rate loop when one is given.
 * KeyframeRequests then decides per batch whether to count a keyframe request and whether to raise
 * the shared flag.
 */
#include "quillmere_network/video_feedback.hpp"

#include <variant>

namespace quillmere_network::media {

boost::asio::awaitable<void> read_video_feedback(
    std::shared_ptr<quillmere_webrtc::VideoSender> sender, std::shared_ptr<std::atomic<bool>> keyframe_requested,
    std::shared_ptr<std::atomic<std::uint64_t>> keyframe_requests, std::shared_ptr<rate_control::RateLoop> rate,
    std::shared_ptr<quillmere_base::Clock> clock) {
  // Lives across batches, so each decision can depend on earlier batches and on the clock time
  // passed in.
  rate_control::KeyframeRequests requests;
  while (true) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;  // the sender stopped with the session
    // A null rate loop only skips the rate feedback; keyframe handling below still runs.
    if (rate) {
      for (const auto& packet : *batch) {
        if (const auto* nack = std::get_if<quillmere_webrtc::TransportLayerNack>(&packet)) {
          rate->nack(*nack);
        } else if (const auto* rr = std::get_if<quillmere_webrtc::ReceiverReport>(&packet)) {
          for (const auto& block : rr->reports) rate->receiver_report(block);
        }
      }
    }
    // The third argument tells on_batch whether a flag pointer was supplied at all.
    const auto decision = requests.on_batch(*batch, clock->now(), keyframe_requested != nullptr);
    if (decision.count) keyframe_requests->fetch_add(1);
    if (decision.set_flag) keyframe_requested->store(true);
  }
}

}  // namespace quillmere_network::media
