/*
 * Checks HostAudio against simulated output devices whose volume or mute state may be unreadable.
 * Muting for a remote session saves the default device's readable settings to a file, then sets
 * volume 0 and mute. Restoring writes them back to that same device and deletes the file. Further
 * cases cover overlapping mute guards, crash recovery from the file on the next start, and the
 * single-setting wrappers. Captured log lines confirm which values were backed up and restored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_capture/sim/audio.hpp"
#include "quillmere_test/process.hpp"

namespace {

using quillmere_capture::audio_volume::HostAudio;
using quillmere_capture::audio_volume::HostAudioMuteGuard;
using quillmere_capture::sim::SimDevice;
using quillmere_capture::sim::SimOutputDevices;

// Each test gets a fresh temp directory, an empty device list, a HostAudio bound to the record
// file, and a log capture.
struct HostAudioTest : ::testing::Test {
  quillmere_test::TempDir dir;
  std::filesystem::path file = dir.path() / "audio-mute.json";
  std::shared_ptr<SimOutputDevices> devices = std::make_shared<SimOutputDevices>();
  HostAudio audio{devices, file};
  quillmere_base::log::Capture logs;
};

TEST_F(HostAudioTest, SessionMutesAtZeroAndPutsTheUsersSettingsBack) {
  // Device entries are {name, volume, muted}. A nullopt field stands for a setting that cannot be
  // read.
  const auto speakers = devices->add({"speakers", 0.6f, false});
  devices->make_default(speakers);
  {
    // Entering the guard mutes; leaving its scope restores.
    auto first = HostAudioMuteGuard::enter(audio);
    EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 0.0f);
    EXPECT_TRUE(*devices->device(speakers).muted);
    EXPECT_TRUE(std::filesystem::exists(file)) << "recorded for crash recovery";
    // A second mute before any restore keeps the values from before the first.
    auto second = HostAudioMuteGuard::enter(audio);
    // The backup reads 0.6, the value before the first mute, not the 0 that the first mute left.
    EXPECT_TRUE(logs.contains("Muted host audio volume for remote session (backup vol=0.6, mute=false)"));
  }
  // Only after both guards have gone out of scope are the settings back and the record removed.
  EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 0.6f);
  EXPECT_FALSE(*devices->device(speakers).muted);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(logs.contains("Restored host audio state (vol=0.6, mute=false)"));
}

// Sessions overlap: a stopped one may still be closing while the next one
// serves. The user's output stays muted until the last of them has ended.
TEST_F(HostAudioTest, AnOlderSessionsEndDoesNotUnmuteDuringANewerOne) {
  const auto speakers = devices->add({"speakers", 0.6f, false});
  devices->make_default(speakers);
  std::optional<HostAudioMuteGuard> older(HostAudioMuteGuard::enter(audio));
  std::optional<HostAudioMuteGuard> newer(HostAudioMuteGuard::enter(audio));
  // The older guard ends first, yet the output stays muted because the newer one is still active.
  older.reset();
  EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 0.0f);
  EXPECT_TRUE(*devices->device(speakers).muted);
  EXPECT_TRUE(audio.is_muted_by_host());
  newer.reset();
  EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 0.6f);
  EXPECT_FALSE(*devices->device(speakers).muted);
}

TEST_F(HostAudioTest, RestoreWithoutMuteDoesNothing) {
  const auto speakers = devices->add({"speakers", 0.6f, false});
  devices->make_default(speakers);
  // With nothing muted, restore makes no device writes and logs nothing.
  audio.restore_host_audio();
  EXPECT_EQ(devices->writes(), 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(HostAudioTest, WithoutAnOutputNothingIsSavedOrSet) {
  // With no default output, false is returned and both backups are logged as none.
  EXPECT_FALSE(audio.mute_host_for_remote_session());
  EXPECT_TRUE(logs.contains("(backup vol=none, mute=none)"));
  audio.restore_host_audio();
  EXPECT_EQ(devices->writes(), 0);
  EXPECT_TRUE(logs.contains("Restored host audio state (vol=none, mute=none)"));
}

TEST_F(HostAudioTest, OnlySettingsThatCouldBeReadAreChanged) {
  // Volume unreadable: left as it is, so the speakers are never stuck at 0.
  const auto speakers = devices->add({"speakers", std::nullopt, false});
  devices->make_default(speakers);
  // false because the volume could not be saved, yet mute is still applied. The 2 writes are mute
  // and unmute.
  EXPECT_FALSE(audio.mute_host_for_remote_session());
  EXPECT_TRUE(*devices->device(speakers).muted);
  audio.restore_host_audio();
  EXPECT_FALSE(*devices->device(speakers).muted);
  EXPECT_EQ(devices->writes(), 2);

  // Mute state unreadable: only the volume goes to 0 and back.
  const auto hdmi = devices->add({"hdmi", 0.3f, std::nullopt});
  devices->make_default(hdmi);
  // true once the volume could be saved, even though the mute state was unreadable and stays
  // untouched.
  EXPECT_TRUE(audio.mute_host_for_remote_session());
  EXPECT_EQ(devices->device(hdmi).muted, std::nullopt);
  audio.restore_host_audio();
  EXPECT_FLOAT_EQ(*devices->device(hdmi).volume, 0.3f);
}

TEST_F(HostAudioTest, RestoreGoesToTheSavedDeviceNotTheCurrentDefault) {
  const auto speakers = devices->add({"speakers", 0.6f, false});
  const auto headset = devices->add({"headset", 0.9f, false});
  devices->make_default(speakers);
  audio.mute_host_for_remote_session();
  // The default moves to the headset, but restore still targets the speakers and leaves the
  // headset at 0.9.
  devices->make_default(headset);
  audio.restore_host_audio();
  EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 0.6f);
  EXPECT_FALSE(*devices->device(speakers).muted);
  EXPECT_FLOAT_EQ(*devices->device(headset).volume, 0.9f);
}

TEST_F(HostAudioTest, VolumeAboveNormalIsRestoredAsFull) {
  const auto speakers = devices->add({"speakers", 1.5f, false});
  devices->make_default(speakers);
  audio.mute_host_for_remote_session();
  audio.restore_host_audio();
  // The saved 1.5 comes back as 1.0.
  EXPECT_FLOAT_EQ(*devices->device(speakers).volume, 1.0f);
}

TEST_F(HostAudioTest, NextStartRestoresWhatACrashedRunLeftMuted) {
  const auto speakers = devices->add({"speakers", 0.6f, false});
  devices->make_default(speakers);
  audio.mute_host_for_remote_session();  // and the process dies here

  // The device came back under another id (the server restarted).
  devices->remove(speakers);
  // The same name under a new id, left at volume 0 and muted. Recovery from the record still
  // restores 0.6 and unmute.
  const auto again = devices->add({"speakers", 0.0f, true});
  devices->make_default(again);
  HostAudio next_start(devices, file);
  next_start.recover();
  EXPECT_FLOAT_EQ(*devices->device(again).volume, 0.6f);
  EXPECT_FALSE(*devices->device(again).muted);
  EXPECT_FALSE(std::filesystem::exists(file));

  // An unreadable record is dropped without touching anything.
  std::ofstream(file) << "{not json";
  const int writes = devices->writes();
  next_start.recover();
  EXPECT_EQ(devices->writes(), writes);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HostAudioTest, WrappersActOnTheUsersOutput) {
  // No default output: device 0 and no readable volume.
  EXPECT_EQ(audio.get_default_output_device(), 0u);
  EXPECT_FALSE(audio.current_volume());
  const auto speakers = devices->add({"Built-in speakers", 0.5f, false});
  devices->make_default(speakers);
  // Asking for 2.0 succeeds and stores 1.0.
  EXPECT_TRUE(audio.set_volume(2.0f));
  EXPECT_FLOAT_EQ(*audio.current_volume(), 1.0f);
  EXPECT_TRUE(audio.set_muted(true));
  EXPECT_EQ(audio.is_muted(), true);
  // A query that is only part of the device name still finds it.
  EXPECT_EQ(audio.find_device_by_name("speakers"), speakers);
  // A name with an embedded NUL matches nothing.
  EXPECT_EQ(audio.find_device_by_name(std::string_view("spea\0kers", 9)), std::nullopt);
  // Device id 0 cannot be made the default.
  EXPECT_FALSE(audio.set_default_output_device(0));
}

}  // namespace
