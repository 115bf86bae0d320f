# The cursor image for viewers that draw the pointer: XFixes, hashed, as PNG.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_CURSOR REQUIRED IMPORTED_TARGET xcb xcb-xfixes libpng)

target_sources(quillmere_capture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x11_cursor.cpp)
target_link_libraries(quillmere_capture PRIVATE PkgConfig::QM_CURSOR)

qm_add_test(quillmere_capture_cursor_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cursor_x11_test.cpp
  LIBS quillmere_capture quillmere_test_support PkgConfig::QM_CURSOR)
