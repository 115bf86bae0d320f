# Virtual display on X11 RandR (a spare output, e.g. of the dummy driver).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_RANDR REQUIRED IMPORTED_TARGET xcb xcb-randr)

target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/virtual_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/randr_display.cpp)
target_link_libraries(quillmere_capture PRIVATE quillmere_x11 PkgConfig::QM_RANDR)

qm_add_test(quillmere_capture_virtual_display_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/virtual_display_test.cpp
  LIBS quillmere_capture quillmere_test_support)

# Window saving, fitting and restoring through EWMH.
pkg_check_modules(QM_XWINDOWS REQUIRED IMPORTED_TARGET xcb-icccm)
target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../src/window_fit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/platform/linux/x11_windows.cpp)
target_link_libraries(quillmere_capture PRIVATE PkgConfig::QM_XWINDOWS)
qm_add_test(quillmere_capture_window_fit_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/window_fit_test.cpp
  LIBS quillmere_capture quillmere_test_support PkgConfig::QM_RANDR PkgConfig::QM_XWINDOWS)
