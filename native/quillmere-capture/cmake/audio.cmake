# System audio: PulseAudio capture of a dedicated null sink, and the pipeline's packetiser.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
find_package(nlohmann_json REQUIRED)

target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/system_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/state_file.cpp)
target_link_libraries(quillmere_capture PRIVATE nlohmann_json::nlohmann_json)

add_library(quillmere_capture_audio_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/../sim/src/audio.cpp)
target_include_directories(quillmere_capture_audio_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../sim/include)
target_link_libraries(quillmere_capture_audio_sim PUBLIC quillmere_capture)
qm_warnings(quillmere_capture_audio_sim)

qm_add_test(quillmere_capture_audio_tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../tests/system_audio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_volume_test.cpp
  LIBS quillmere_capture_audio_sim quillmere_test_support)
