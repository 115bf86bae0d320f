# Signalling through the coordinator's /signal WebSocket (ws and wss).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
qm_add_part(cloud_signaling
  SOURCES src/cloud_signaling/messages.cpp src/cloud_signaling/adapter.cpp
  PUBLIC_LIBS quillmere_network_signaling Boost::headers
  PRIVATE_LIBS quillmere_coordlink OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

qm_add_test(quillmere_network_cloud_messages_tests LABEL unit
  SOURCES tests/cloud_signaling/messages_test.cpp
  LIBS quillmere_network_cloud_signaling)
qm_add_test(quillmere_network_cloud_adapter_tests LABEL integration
  SOURCES tests/cloud_signaling/adapter_test.cpp
  LIBS quillmere_network_cloud_signaling quillmere_fake_coordinator)

qm_add_fuzzer(cloud_messages SEES_SRC SOURCES src/cloud_signaling/messages.cpp
  LIBS quillmere_base quillmere_coordlink_url Boost::headers nlohmann_json::nlohmann_json)
