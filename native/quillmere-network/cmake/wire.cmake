# Length-prefixed framing of viewer/host messages on the "ctrl" and "ptr" channels.
find_package(fmt REQUIRED)
qm_add_part(wire
  SOURCES src/wire/wire.cpp
  PUBLIC_LIBS quillmere_protocol
  PRIVATE_LIBS quillmere_base fmt::fmt)

qm_add_test(quillmere_network_wire_tests LABEL unit
  SOURCES tests/wire/wire_test.cpp
  LIBS quillmere_network_wire quillmere_test_support)

qm_add_fuzzer(wire LIBS quillmere_network_wire)

qm_add_bench(bench_wire SOURCES bench/wire_bench.cpp LIBS quillmere_network_wire)
