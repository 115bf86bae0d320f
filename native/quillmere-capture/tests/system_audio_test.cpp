/*
 * Tests the system-audio helpers: conversion of float samples to 16-bit little-endian stereo PCM
 * from mono, interleaved and planar input; the bounded AudioQueue that drops its oldest block when
 * full and wakes a waiting consumer on push; and the simulated source, which delivers only between
 * start and stop. Each test builds its own queue or source, so no state is shared between them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillmere_capture/sim/audio.hpp"
#include "quillmere_capture/system_audio.hpp"

namespace {

using namespace quillmere_capture::system_audio;

// Rebuilds sample i from its low byte at 2i and high byte at 2i+1; the cast to int16 restores the
// sign, e.g. bytes 0x01, 0x80 give 0x8001, read as -32767.
std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t i) {
  return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

TEST(FloatToPcm16, ClampsScalesAndTruncates) {
  struct Case { float in; std::int16_t out; };
  // The cases show scaling by 32767 with truncation toward zero: 0.5 gives 16383.5, cut to 16383,
  // and 0.00003 gives about 0.98, cut to 0; ±1.5 clamps to ±32767, never -32768.
  for (auto c : {Case{0.0f, 0}, Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{1.5f, 32767}, Case{-1.5f, -32767},
                 Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.00003f, 0}}) {
    EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
  }
}

TEST(FloatToPcm16, LayoutsBecomeInterleavedStereo) {
  // Mono: every sample twice. 480 samples → 1,920 bytes.
  std::vector<float> mono(480, 0.25f);
  // Out of range on purpose: both channels of the first output frame must hold the clamped 32767.
  mono[0] = 1.5f;
  auto out = interleaved_float_to_pcm16(mono, 1);
  ASSERT_EQ(out.size(), 1920u);
  EXPECT_EQ(sample_at(out, 0), 32767);
  EXPECT_EQ(sample_at(out, 1), 32767);
  EXPECT_EQ(sample_at(out, 2), sample_at(out, 3));

  // Interleaved stereo is kept as it is.
  std::vector<float> stereo{0.5f, -0.5f, 1.0f, -1.0f};
  out = interleaved_float_to_pcm16(stereo, 2);
  ASSERT_EQ(out.size(), 8u);
  // Stereo keeps its order, so index 1 is the -0.5 right sample and index 3 the -1.0 one.
  EXPECT_EQ(sample_at(out, 1), -16383);
  EXPECT_EQ(sample_at(out, 3), -32767);

  // Planar: as many frames as the shorter buffer.
  std::vector<float> left{0.5f, 0.5f, 0.5f}, right{-0.5f, -0.5f};
  out = planar_float_to_pcm16(left, right);
  // Left has 3 samples and right 2, so 2 frames × 2 channels × 2 bytes = 8 bytes; the third left
  // sample is dropped.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(sample_at(out, 0), 16383);
  EXPECT_EQ(sample_at(out, 1), -16383);

  EXPECT_TRUE(interleaved_float_to_pcm16({}, 2).empty());
}

TEST(AudioQueue, FullQueueLosesItsOldestBlock) {
  AudioQueue queue;
  // push returns true only when it had to drop a block, so filling exactly to the depth reports no
  // loss.
  for (std::uint64_t i = 0; i < kAudioQueueDepth; ++i) EXPECT_FALSE(queue.push({{}, i}));
  EXPECT_TRUE(queue.push({{}, 999}));
  EXPECT_EQ(queue.size(), kAudioQueueDepth);
  // Block 0, the oldest, was the one dropped.
  EXPECT_EQ(queue.try_pop()->captured_at_us, 1u);
  while (queue.size() > 1) queue.try_pop();
  EXPECT_EQ(queue.try_pop()->captured_at_us, 999u);
  // On an empty queue pop_for returns nothing once its timeout passes.
  EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(1)));
}

TEST(AudioQueue, WaitingConsumerWakesOnPush) {
  AudioQueue queue;
  std::jthread producer([&] { queue.push({{1, 2, 3, 4}, 7}); });
  auto frame = queue.pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->captured_at_us, 7u);
}

TEST(SimSystemAudioSource, DeliversOnlyWhileRunning) {
  quillmere_capture::sim::SimSystemAudioSource source;
  auto queue = std::make_shared<AudioQueue>();
  // Before start and after stop, deliver refuses, so only the one block sent while running reaches
  // the queue.
  EXPECT_FALSE(source.deliver({{0, 0, 0, 0}, 1}));
  ASSERT_TRUE(source.start(queue));
  EXPECT_TRUE(source.deliver({{0, 0, 0, 0}, 1}));
  source.stop();
  EXPECT_FALSE(source.deliver({{0, 0, 0, 0}, 2}));
  EXPECT_EQ(queue->size(), 1u);
  // fail_start makes the next start return an error whose text is the given string.
  source.fail_start("no server");
  auto failed = source.start(queue);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no server");
}

}  // namespace
