/*
 * Tests the audio half of the pipeline. A silence gate lets blocks through above a small
 * amplitude, plus ten trailing ones. A packetiser numbers only the blocks it sends and picks PCM
 * or ADPCM from a process-wide preference and relay flag. An audio thread drains a queue into a
 * bounded channel. SetUp and TearDown reset both globals so that no case inherits another's
 * settings.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillmere_capture/pipeline_audio.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace quillmere_capture::pipeline;
using quillmere_protocol::audio::AudioFormat;

// Interleaved stereo 16-bit little-endian PCM: frames times 2 samples, each written low byte then
// high byte; 480 frames give 1920 bytes.
std::vector<std::uint8_t> block_of(std::size_t frames, std::int16_t value) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff));
    pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }
  return pcm;
}

// The preference and relay flag are process-wide, so both are reset before and after each test.
struct PipelineAudioTest : ::testing::Test {
  void SetUp() override {
    set_audio_preference(0);
    set_audio_relayed(false);
  }
  void TearDown() override { SetUp(); }
};

// In these cases ±2 counts as silent and ±3 as loud. Each loud block sets the hangover back to 10,
// so exactly ten blocks of 1 pass afterwards and the eleventh block is dropped.
TEST_F(PipelineAudioTest, SilenceGateLetsTenSilentBlocksFollowTheLastAudibleOne) {
  AudioSilenceGate gate;
  EXPECT_FALSE(gate.should_send(block_of(4, 2))) << "a stream that starts silent sends nothing";
  EXPECT_FALSE(gate.should_send(block_of(4, -2)));
  for (std::int16_t loud : {3, -3, -32768, 32767}) {
    EXPECT_TRUE(gate.should_send(block_of(4, loud))) << loud;
    EXPECT_EQ(gate.hangover(), 10);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate.should_send(block_of(4, 1))) << i;
  EXPECT_FALSE(gate.should_send(block_of(4, 0)));
  // An odd last byte is not a sample.
  EXPECT_FALSE(gate.should_send(std::vector<std::uint8_t>{0, 0, 0x7f}));
}

// Trace: the first 0 is dropped, 1000 is sent, ten of the fifteen zeros pass on the hangover, then
// 1000 is sent: 12 packets numbered 0 to 11, so dropped blocks consume no numbers.
TEST_F(PipelineAudioTest, GatedBlocksUseNoSequenceNumber) {
  AudioPacketiser packetiser;
  std::vector<std::uint32_t> seqs;
  auto feed = [&](std::int16_t value) {
    if (auto p = packetiser.packetise({block_of(480, value), 1})) seqs.push_back(p->seq);
  };
  feed(0);
  feed(1000);
  for (int i = 0; i < 15; ++i) feed(0);
  feed(1000);
  EXPECT_FALSE(packetiser.packetise({{}, 1})) << "an empty block is dropped";
  ASSERT_EQ(seqs.size(), 12u);
  for (std::uint32_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

// Preferences 0 and 7 both follow the relay flag (ADPCM when relayed), 1 gives PCM and 2 gives
// ADPCM; after the loop the last value set, 7, reads back as Auto.
TEST_F(PipelineAudioTest, FormatFollowsPreferenceAndRelay) {
  struct Case { std::uint8_t preference; bool relayed; AudioFormat format; };
  for (auto c : {Case{0, false, AudioFormat::Pcm16}, Case{0, true, AudioFormat::Adpcm},
                 Case{1, true, AudioFormat::Pcm16}, Case{2, false, AudioFormat::Adpcm},
                 Case{7, false, AudioFormat::Pcm16}, Case{7, true, AudioFormat::Adpcm}}) {
    set_audio_preference(c.preference);
    set_audio_relayed(c.relayed);
    AudioPacketiser packetiser;
    auto packet = packetiser.packetise({block_of(960, 500), 42});
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->format, c.format) << int(c.preference) << " relayed=" << c.relayed;
    // 3,840 bytes at 48 kHz are 20 ms, as PCM or as a 966-byte ADPCM block.
    EXPECT_EQ(packet->duration_ms, 20);
    EXPECT_EQ(packet->data.size(), c.format == AudioFormat::Adpcm ? 966u : 3840u);
    EXPECT_EQ(packet->timestamp_us, 42u);
    EXPECT_EQ(packet->sample_rate, 48000u);
    EXPECT_EQ(packet->channels, 2);
  }
  EXPECT_EQ(audio_preference(), AudioQualityPreference::Auto);
}

// The block's fields are data, timestamp 0, sample rate 0 and 2 channels, so the duration uses the
// 10 ms fallback.
TEST_F(PipelineAudioTest, DurationWithoutASampleRateIsTenMilliseconds) {
  AudioPacketiser packetiser;
  auto packet = packetiser.packetise({block_of(480, 500), 0, 0, 2});
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->duration_ms, 10);
}

// All 40 blocks are loud, so none is gated. The channel holds 32 packets, and blocks 32 to 39 are
// pushed while it is full. Both the 32 packets read back and the packet that follows show how the
// numbering went.
TEST_F(PipelineAudioTest, FullPacketChannelDropsPacketsButNotNumbers) {
  AudioQueue queue;
  auto [tx, rx] = quillmere_base::bounded_channel<AudioPacket>(kAudioPacketChannelDepth);
  std::atomic<bool> running{true};
  std::thread audio([&, tx = std::move(tx)]() mutable { run_audio_thread(queue, std::move(tx), running); });
  for (int i = 0; i < 40; ++i) queue.push({block_of(480, 1000), static_cast<std::uint64_t>(i)});
  ASSERT_TRUE(quillmere_test::wait_until([&] { return queue.size() == 0 && rx.size() == 32; }));
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(rx.try_recv()->seq, i);
  // Blocks 32..39 found the channel full; their numbers stay used.
  queue.push({block_of(480, 1000), 1000});
  std::optional<AudioPacket> marker;
  while (!marker) {
    auto next = rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(next);
    if (next->timestamp_us == 1000) marker = std::move(*next);
  }
  // The marker is block 41, yet it is numbered 40: the eight packets that could not enter the
  // channel still consumed numbers 32 to 39.
  EXPECT_EQ(marker->seq, 40u);
  running = false;
  audio.join();
}

}  // namespace
