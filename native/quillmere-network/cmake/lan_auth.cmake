# LAN session keys: ids, MAC tags and the process-wide key registry (OpenSSL 3).
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
qm_add_part(lan_auth
  SOURCES src/lan_auth/lan_auth.cpp
  PUBLIC_LIBS quillmere_base fmt::fmt
  PRIVATE_LIBS OpenSSL::Crypto)

qm_add_test(quillmere_network_lan_auth_tests LABEL unit
  SOURCES tests/lan_auth/lan_auth_test.cpp
  LIBS quillmere_network_lan_auth)
