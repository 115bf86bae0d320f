// System-audio capture and speaker muting against a private PulseAudio server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_capture/pipeline.hpp"
#include "quillmere_capture/pipeline_audio.hpp"
#include "quillmere_capture/system_audio.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_capture;
using quillmere_test::Process;
using quillmere_test::ProcessOptions;
using quillmere_test::TempDir;
using quillmere_test::wait_until;

// A PulseAudio server of its own with one sink, "speakers", the user's output.
struct PulseServer {
  TempDir dir;
  std::string server;
  std::unique_ptr<Process> process;

  PulseServer() {
    const auto socket = dir.path() / "native";
    server = "unix:" + socket.string();
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir.path() / "default.pa")
        << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers\n"
        << "set-default-sink speakers\n";
    ProcessOptions options;
    options.env = {{"HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    options.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    options.log = dir.path() / "pulseaudio.log";
    process = std::make_unique<Process>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=no",
                                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-F",
                                 (dir.path() / "default.pa").string()},
        options);
    if (!wait_until([&] { return pactl({"get-default-sink"}).starts_with("speakers"); })) {
      throw std::runtime_error("pulseaudio did not start");
    }
  }

  // Runs pactl against this server and returns what it printed.
  std::string pactl(std::vector<std::string> args) {
    static int n = 0;
    const auto out = dir.path() / ("pactl-" + std::to_string(++n));
    args.insert(args.begin(), "pactl");
    ProcessOptions options;
    options.env = {{"PULSE_SERVER", server}, {"HOME", dir.path().string()}};
    options.log = out;
    Process p(args, options);
    wait_until([&] { return !p.running(); }, 5s);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    return text.str();
  }

  // Plays a tone of `hz` at half scale into the default sink until the player
  // is stopped: one second of it, repeated, as a loaded machine can stretch a
  // test well past any fixed length of sound.
  std::unique_ptr<Process> play_tone(int hz = 440, const std::vector<std::string>& extra_args = {}) {
    // A file per pitch: a player already running reads its own while this one is written.
    const auto file = dir.path() / ("tone-" + std::to_string(hz) + ".raw");
    std::ofstream raw(file, std::ios::binary);
    for (int i = 0; i < 48000; ++i) {  // whole periods: the repeat joins without a click
      const auto s = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * hz * i / 48000.0));
      raw.write(reinterpret_cast<const char*>(&s), 2);
      raw.write(reinterpret_cast<const char*>(&s), 2);
    }
    raw.close();
    ProcessOptions options;
    options.env = {{"PULSE_SERVER", server}, {"HOME", dir.path().string()}};
    std::string command = "exec pacat --playback --raw --format=s16le --rate=48000 --channels=2";
    for (const auto& arg : extra_args) command += " '" + arg + "'";
    // The loop ends when pacat is gone: cat then fails on the closed pipe.
    command += " < <(while cat '" + file.string() + "'; do :; done)";
    std::vector<std::string> args{"bash", "-c", command};
    const auto before = sink_input_count();
    auto player = std::make_unique<Process>(args, options);
    wait_until([&] { return sink_input_count() > before; });
    return player;
  }

  std::size_t sink_input_count() {
    const auto list = pactl({"list", "short", "sink-inputs"});
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
  }

  // Records a sink's monitor (what the sink plays, after its volume and mute) as
  // 16-bit stereo at 48 kHz into a file.
  struct Recording {
    std::filesystem::path file;
    std::unique_ptr<Process> recorder;
    std::vector<std::uint8_t> bytes() const {
      std::ifstream in(file, std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  };
  Recording record_monitor(const std::string& sink) {
    static int n = 0;
    Recording r{dir.path() / ("monitor-" + std::to_string(++n) + ".raw"), nullptr};
    ProcessOptions options;
    options.env = {{"PULSE_SERVER", server}, {"HOME", dir.path().string()}};
    r.recorder = std::make_unique<Process>(
        std::vector<std::string>{"parecord", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                 "--latency-msec=20", "--device=" + sink + ".monitor", r.file.string()},
        options);
    return r;
  }

  system_audio::PulseOptions options() const {
    system_audio::PulseOptions o;
    o.server = server;
    o.state_dir = dir.path() / "state";
    return o;
  }
};

struct PulseAudioTest : ::testing::Test {
  static void SetUpTestSuite() {
    if (!quillmere_test::have_program("pulseaudio") || !quillmere_test::have_program("pacat")) {
      GTEST_SKIP() << "pulseaudio missing";
    }
  }
  PulseServer pulse;

  struct Speakers {
    float volume;
    bool muted;
  };
  Speakers speakers() {
    auto devices = audio_volume::make_pulse_output_devices(pulse.options());
    auto id = devices->device_named("speakers");
    EXPECT_TRUE(id);
    return {devices->volume(*id).value_or(-1), devices->muted(*id).value_or(false)};
  }
  void set_speakers(float volume) {
    auto devices = audio_volume::make_pulse_output_devices(pulse.options());
    auto id = devices->device_named("speakers");
    ASSERT_TRUE(id);
    ASSERT_TRUE(devices->set_volume(*id, volume));
    ASSERT_TRUE(devices->set_muted(*id, false));
  }
  std::size_t streams_on_speakers() {
    const auto speakers_index = std::to_string(std::stoi(pulse.pactl({"list", "short", "sinks"})));
    std::istringstream inputs(pulse.pactl({"list", "short", "sink-inputs"}));
    std::size_t n = 0;
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream fields(line);
      std::string index, sink;
      fields >> index >> sink;
      n += sink == speakers_index;
    }
    return n;
  }
  bool capture_sink_present() { return pulse.pactl({"list", "short", "sinks"}).find("quillmere_capture") != std::string::npos; }
};

int peak(const std::vector<std::uint8_t>& pcm) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)))));
  }
  return peak;
}

TEST_F(PulseAudioTest, ToneIsCapturedWhileTheUsersSinkIsMutedAndEverythingIsPutBack) {
  set_speakers(0.6f);
  auto player = pulse.play_tone();  // an existing stream, moved to the capture sink

  auto queue = std::make_shared<system_audio::AudioQueue>();
  auto source = system_audio::make_pulse_audio_source(pulse.options());
  ASSERT_TRUE(source->start(queue)) << "start";
  auto audio = audio_volume::make_pulse_host_audio(pulse.options());
  EXPECT_TRUE(audio->mute_host_for_remote_session());

  EXPECT_TRUE(pulse.pactl({"get-default-sink"}).starts_with("quillmere_capture"));
  auto during = speakers();
  EXPECT_FLOAT_EQ(during.volume, 0.0f);
  EXPECT_TRUE(during.muted) << "the user's sink is the one muted, not the capture sink";

  // The tone arrives in 10 ms blocks of 16-bit stereo, at about half scale.
  std::optional<system_audio::CapturedAudioFrame> tone;
  ASSERT_TRUE(wait_until([&] {
    while (auto block = queue->try_pop()) {
      EXPECT_EQ(block->data.size(), 1920u);
      if (peak(block->data) > 12000) tone = std::move(block);
    }
    return tone.has_value();
  }));
  EXPECT_LT(peak(tone->data), 17000);
  EXPECT_EQ(tone->sample_rate, 48000u);

  // Packetised as PCM, or as ADPCM on a relayed route.
  pipeline::AudioPacketiser packetiser;
  auto pcm = packetiser.packetise(*tone);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->format, quillmere_protocol::audio::AudioFormat::Pcm16);
  EXPECT_EQ(pcm->duration_ms, 10);
  pipeline::set_audio_relayed(true);
  auto adpcm = packetiser.packetise(*tone);
  pipeline::set_audio_relayed(false);
  ASSERT_TRUE(adpcm);
  EXPECT_EQ(adpcm->format, quillmere_protocol::audio::AudioFormat::Adpcm);
  EXPECT_EQ(adpcm->data.size(), 486u);
  EXPECT_EQ(adpcm->seq, pcm->seq + 1);

  source->stop();
  audio->restore_host_audio();
  auto after = speakers();
  EXPECT_NEAR(after.volume, 0.6f, 0.001f);
  EXPECT_FALSE(after.muted);
  EXPECT_TRUE(pulse.pactl({"get-default-sink"}).starts_with("speakers"));
  EXPECT_FALSE(capture_sink_present());
  EXPECT_FALSE(std::filesystem::exists(*pulse.options().state_dir / "audio-capture.json"));
  EXPECT_FALSE(std::filesystem::exists(*pulse.options().state_dir / "audio-mute.json"));
}

// The viewer session as the serving loop runs it: the capture switched on and
// the speakers muted while a viewer is connected, both undone when it leaves.
TEST_F(PulseAudioTest, TheUserHearsTheirSoundExceptWhileAViewerIsConnected) {
  set_speakers(0.6f);
  auto player = pulse.play_tone();
  // A sound the host itself plays: it is never what the viewer hears. At
  // another pitch: two players of one tone on one sink can start half a period
  // apart and cancel each other out.
  auto own = pulse.play_tone(660, {"--property=application.process.id=" + std::to_string(getpid())});
  auto queue = std::make_shared<system_audio::AudioQueue>();
  pipeline::SystemAudioCapture capture(system_audio::make_pulse_audio_source(pulse.options()), queue);
  auto audio = audio_volume::make_pulse_host_audio(pulse.options());

  // What the speakers play reaches their monitor at their volume (0.6, about a
  // fifth of full scale on PulseAudio's cubic scale), or silent when muted.
  // A loaded machine can starve the sound server for seconds; the wait is generous.
  const auto heard = [](const PulseServer::Recording& r) {
    return wait_until([&] { return peak(r.bytes()) > 1000; }, std::chrono::seconds(30));
  };
  // 200 ms of what the speakers played, all of it while the session was on.
  const auto quiet = [](const PulseServer::Recording& r) {
    std::vector<std::uint8_t> pcm;
    EXPECT_TRUE(wait_until([&] { return (pcm = r.bytes()).size() >= 38400; }));
    return peak(pcm) == 0;
  };

  {
    SCOPED_TRACE("hosting with no viewer");
    EXPECT_TRUE(heard(pulse.record_monitor("speakers")));
    EXPECT_FALSE(capture.capturing());
    EXPECT_FALSE(queue->try_pop());
  }
  {
    SCOPED_TRACE("a viewer is connected");
    capture.set_capturing(true);
    ASSERT_TRUE(capture.capturing());
    auto mute = audio_volume::HostAudioMuteGuard::enter(*audio);
    EXPECT_EQ(streams_on_speakers(), 1u) << "only the host's own stream stays on the user's sink";

    EXPECT_TRUE(wait_until([&] {
      while (auto block = queue->try_pop()) {
        if (peak(block->data) > 12000) return true;
      }
      return false;
    }, std::chrono::seconds(30))) << "the tone reaches the capture";
    EXPECT_TRUE(quiet(pulse.record_monitor("speakers"))) << "the user's sink is muted";
    EXPECT_TRUE(speakers().muted);

    capture.set_capturing(false);  // the viewer leaves
  }
  {
    SCOPED_TRACE("after the viewer left");
    auto after = speakers();
    EXPECT_NEAR(after.volume, 0.6f, 0.001f);
    EXPECT_FALSE(after.muted);
    EXPECT_TRUE(pulse.pactl({"get-default-sink"}).starts_with("speakers"));
    EXPECT_FALSE(capture_sink_present());
    EXPECT_TRUE(heard(pulse.record_monitor("speakers")));
    // The server moves the streams back on its own time.
    EXPECT_TRUE(wait_until([&] { return streams_on_speakers() == 2u; })) << streams_on_speakers();
  }
}

TEST_F(PulseAudioTest, KilledHostIsUndoneAtTheNextStart) {
  set_speakers(0.6f);
  auto player = pulse.play_tone();
  ProcessOptions options;
  options.pipe_fd = 1;
  Process host({QM_AUDIO_CRASH_HELPER, pulse.server, pulse.options().state_dir->string()}, options);
  ASSERT_EQ(host.read_pipe_line(10s), "ready");
  host.kill_now();

  EXPECT_TRUE(pulse.pactl({"get-default-sink"}).starts_with("quillmere_capture"));
  EXPECT_TRUE(speakers().muted);

  auto source = system_audio::make_pulse_audio_source(pulse.options());  // the next start
  auto after = speakers();
  EXPECT_NEAR(after.volume, 0.6f, 0.001f);
  EXPECT_FALSE(after.muted);
  EXPECT_TRUE(pulse.pactl({"get-default-sink"}).starts_with("speakers"));
  EXPECT_FALSE(capture_sink_present());
  // The player's stream plays on the user's sink again.
  const auto inputs = pulse.pactl({"list", "short", "sink-inputs"});
  const auto sinks = pulse.pactl({"list", "short", "sinks"});
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(std::stoi(inputs.substr(inputs.find('\t') + 1)), std::stoi(sinks));
}

TEST_F(PulseAudioTest, UnreachableServerFailsToStart) {
  auto options = pulse.options();
  options.server = "unix:" + (pulse.dir.path() / "nothing-here").string();
  auto source = system_audio::make_pulse_audio_source(options);
  auto started = source->start(std::make_shared<system_audio::AudioQueue>());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().to_string().starts_with("PulseAudio: "));
  EXPECT_FALSE(source->is_running());
}

}  // namespace
