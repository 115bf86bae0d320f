# Host speaker muting on the user's PulseAudio sink.
target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/audio_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/audio_volume_process.cpp)
