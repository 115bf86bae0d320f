# Signalling messages and the host end of the LAN signalling WebSocket.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
target_sources(quillmere_network PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/signaling/message.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/signaling/host.cpp)
# Public headers name boost::asio::awaitable (no Beast).
target_link_libraries(quillmere_network PUBLIC Boost::headers PRIVATE nlohmann_json::nlohmann_json fmt::fmt)

qm_add_test(quillmere_network_signaling_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/signaling/message_test.cpp
  LIBS quillmere_network)
qm_add_test(quillmere_network_lan_host_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/signaling/host_test.cpp
  LIBS quillmere_network quillmere_fake_coordinator)

qm_add_fuzzer(quillmere_network_signaling_message_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/signaling_message_fuzzer.cpp
  LIBS quillmere_network)
