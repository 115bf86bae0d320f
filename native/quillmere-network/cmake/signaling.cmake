# Signalling messages and the host end of the LAN signalling WebSocket.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
# Public headers name boost::asio::awaitable (no Beast).
qm_add_part(signaling
  SOURCES src/signaling/message.cpp src/signaling/host.cpp
  PUBLIC_LIBS quillmere_base Boost::headers
  PRIVATE_LIBS quillmere_coordlink nlohmann_json::nlohmann_json fmt::fmt)

qm_add_test(quillmere_network_signaling_tests LABEL unit
  SOURCES tests/signaling/message_test.cpp
  LIBS quillmere_network_signaling)
qm_add_test(quillmere_network_lan_host_tests LABEL integration
  SOURCES tests/signaling/host_test.cpp
  LIBS quillmere_network_signaling quillmere_fake_coordinator quillmere_test_support)

qm_add_fuzzer(signaling_message SEES_SRC SOURCES src/signaling/message.cpp
  LIBS quillmere_base Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
