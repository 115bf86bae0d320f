# System audio: PulseAudio capture of a dedicated null sink, and the pipeline's packetiser.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
find_package(nlohmann_json REQUIRED)

target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/system_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pipeline_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/state_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/pulse_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/pulse_audio.cpp)
target_link_libraries(quillmere_capture
  PUBLIC quillmere_protocol
  PRIVATE nlohmann_json::nlohmann_json PkgConfig::QM_PULSE)

add_library(quillmere_capture_audio_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/../sim/src/audio.cpp)
target_include_directories(quillmere_capture_audio_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../sim/include)
target_link_libraries(quillmere_capture_audio_sim PUBLIC quillmere_capture)
qm_warnings(quillmere_capture_audio_sim)

qm_add_test(quillmere_capture_audio_tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/system_audio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/pipeline_audio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_volume_test.cpp
  LIBS quillmere_capture_audio_sim quillmere_test_support)

qm_add_test(quillmere_capture_pulse_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_audio_test.cpp
  LIBS quillmere_capture quillmere_test_support)

# Started by the PulseAudio test as a host that dies while capturing and muted.
if(QM_TESTS)
  add_executable(quillmere_capture_audio_crash_helper ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_crash_helper.cpp)
  target_link_libraries(quillmere_capture_audio_crash_helper PRIVATE quillmere_capture)
  qm_warnings(quillmere_capture_audio_crash_helper)
  add_dependencies(quillmere_capture_pulse_tests quillmere_capture_audio_crash_helper)
  target_compile_definitions(quillmere_capture_pulse_tests PRIVATE
    QM_AUDIO_CRASH_HELPER="$<TARGET_FILE:quillmere_capture_audio_crash_helper>")
endif()
