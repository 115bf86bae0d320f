# Router port mapping: NAT-PMP and UPnP IGD (quillmere_network::port_map).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED)

set(QM_PORT_MAP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

target_sources(quillmere_network PRIVATE
  ${QM_PORT_MAP_DIR}/src/port_map/common.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/route.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/linux_route_source.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/upnp_text.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/upnp_io.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/nat_pmp.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/method.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/mapping_record.cpp
  ${QM_PORT_MAP_DIR}/src/port_map/port_mapper.cpp)
target_link_libraries(quillmere_network PUBLIC Boost::headers PRIVATE nlohmann_json::nlohmann_json)

qm_add_test(quillmere_network_port_map_unit_tests LABEL unit
  SOURCES ${QM_PORT_MAP_DIR}/tests/port_map/text_test.cpp
  LIBS quillmere_network)
# Against routers of the tests' own on 127.0.0.1.
qm_add_test(quillmere_network_port_map_tests LABEL integration
  SOURCES ${QM_PORT_MAP_DIR}/tests/port_map/fakes.cpp ${QM_PORT_MAP_DIR}/tests/port_map/router_test.cpp
  LIBS quillmere_network quillmere_test_support)
foreach(t quillmere_network_port_map_unit_tests quillmere_network_port_map_tests)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${QM_PORT_MAP_DIR}/src ${QM_PORT_MAP_DIR}/tests)
  endif()
endforeach()

foreach(fuzzer http_response dechunk xml_tag)
  qm_add_fuzzer(port_map_${fuzzer}_fuzz
    SOURCES ${QM_PORT_MAP_DIR}/fuzz/port_map/${fuzzer}_fuzz.cpp
    LIBS quillmere_network)
endforeach()

qm_add_bench(bench_port_map SOURCES ${QM_PORT_MAP_DIR}/bench/port_map/http_bench.cpp LIBS quillmere_network)
