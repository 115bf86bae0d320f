# Router port mapping: NAT-PMP and UPnP IGD (quillmere_network::port_map).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED)
qm_add_part(port_map
  SOURCES
    src/port_map/common.cpp
    src/port_map/route.cpp
    src/port_map/linux_route_source.cpp
    src/port_map/upnp_text.cpp
    src/port_map/upnp_io.cpp
    src/port_map/nat_pmp.cpp
    src/port_map/method.cpp
    src/port_map/mapping_record.cpp
    src/port_map/port_mapper.cpp
  PUBLIC_LIBS quillmere_base Boost::headers
  PRIVATE_LIBS nlohmann_json::nlohmann_json)

qm_add_test(quillmere_network_port_map_unit_tests LABEL unit SEES_SRC
  SOURCES tests/port_map/text_test.cpp
  LIBS quillmere_network_port_map)
# Against routers of the tests' own on 127.0.0.1.
qm_add_test(quillmere_network_port_map_tests LABEL integration SEES_SRC COROUTINES
  SOURCES tests/port_map/fakes.cpp tests/port_map/router_test.cpp
  LIBS quillmere_network_port_map quillmere_test_support)
if(TARGET quillmere_network_port_map_tests)
  target_include_directories(quillmere_network_port_map_tests PRIVATE tests)
endif()

foreach(name http_response dechunk xml_tag)
  qm_add_fuzzer(port_map_${name} SEES_SRC SOURCES src/port_map/upnp_text.cpp src/port_map/common.cpp
    LIBS quillmere_base Boost::headers)
endforeach()

qm_add_bench(bench_port_map SOURCES bench/port_map/http_bench.cpp LIBS quillmere_network_port_map)
