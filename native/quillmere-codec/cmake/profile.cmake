# Network presets and viewport fitting.
target_sources(quillmere_codec PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/profile.cpp)

qm_add_test(quillmere_codec_profile_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/profile_test.cpp
  LIBS quillmere_codec)
