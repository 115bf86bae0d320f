# Display and system power: logind inhibitors, LockedHint, X DPMS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_POWER REQUIRED IMPORTED_TARGET libsystemd x11 xext xrandr)

target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/display_power.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/display_power_process.cpp)

add_library(quillmere_capture_power_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/../sim/src/power.cpp)
target_include_directories(quillmere_capture_power_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../sim/include)
target_link_libraries(quillmere_capture_power_sim PUBLIC quillmere_capture)
qm_warnings(quillmere_capture_power_sim)

qm_add_test(quillmere_capture_power_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/display_power_test.cpp
  LIBS quillmere_capture_power_sim quillmere_test_support)

target_sources(quillmere_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/logind_power.cpp)
target_link_libraries(quillmere_capture PRIVATE quillmere_x11 PkgConfig::QM_POWER)

qm_add_test(quillmere_capture_logind_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/logind_power_test.cpp
  LIBS quillmere_capture quillmere_test_support PkgConfig::QM_POWER)
