# LAN session keys: ids, MAC tags and the process-wide key registry (OpenSSL 3).
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
target_sources(quillmere_network PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/lan_auth/lan_auth.cpp)
target_link_libraries(quillmere_network PUBLIC fmt::fmt PRIVATE OpenSSL::Crypto)

qm_add_test(quillmere_network_lan_auth_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lan_auth/lan_auth_test.cpp
  LIBS quillmere_network)
