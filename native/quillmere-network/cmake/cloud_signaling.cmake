# Signalling through the coordinator's /signal WebSocket (ws and wss).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
target_sources(quillmere_network PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cloud_signaling/messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cloud_signaling/adapter.cpp)
target_link_libraries(quillmere_network PUBLIC Boost::headers
  PRIVATE OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

qm_add_test(quillmere_network_cloud_messages_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cloud_signaling/messages_test.cpp
  LIBS quillmere_network)
qm_add_test(quillmere_network_cloud_adapter_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cloud_signaling/adapter_test.cpp
  LIBS quillmere_network quillmere_fake_coordinator)

qm_add_fuzzer(quillmere_network_cloud_messages_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/cloud_messages_fuzzer.cpp
  LIBS quillmere_network)
