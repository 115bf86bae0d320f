# Length-prefixed framing of viewer/host messages on the "ctrl" and "ptr" channels.
find_package(fmt REQUIRED)
target_sources(quillmere_network PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/wire.cpp)
target_link_libraries(quillmere_network PUBLIC quillmere_protocol PRIVATE fmt::fmt)

qm_add_test(quillmere_network_wire_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/wire/wire_test.cpp
  LIBS quillmere_network quillmere_test_support)
