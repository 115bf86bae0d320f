#pragma once
// The viewer's RTCP about the video track: picture-loss and full-intra
// requests become keyframe requests, receiver reports and NACKs go to the
// session's rate control.
//
// Threads: read_video_feedback is one task on the media session's run time;
// it ends when reading RTCP fails (the sender was stopped). The keyframe flag
// and the counter are atomics shared with the capture pipeline and the stream
// statistics; the RateLoop has its own lock.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillmere_base/clock.hpp"
#include "quillmere_network/rate_control.hpp"
#include "quillmere_webrtc/video_sender.hpp"

namespace quillmere_network::media {

// `keyframe_requested` may be null (nothing is then set); `rate` may be null
// (adaptive bitrate off). `keyframe_requests` counts one request per batch
// that asks for a keyframe.
boost::asio::awaitable<void> read_video_feedback(
    std::shared_ptr<quillmere_webrtc::VideoSender> sender, std::shared_ptr<std::atomic<bool>> keyframe_requested,
    std::shared_ptr<std::atomic<std::uint64_t>> keyframe_requests, std::shared_ptr<rate_control::RateLoop> rate,
    std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system());

}  // namespace quillmere_network::media
