# Screen capture: the capture-backend interface, the frame queue and the X11
# backend (MIT-SHM grabs of RandR outputs when Damage, XInput 2 raw motion or
# XFixes report a change, XFixes pointer, the windows beneath the privacy
# curtain composed with Composite and RENDER).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_XCB_CAPTURE REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-randr xcb-xfixes xcb-composite xcb-render xcb-damage xcb-xinput)

target_sources(quillmere_capture PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/screen.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x11_connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x11_screen.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x11_changes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/x11_curtain.cpp)
target_link_libraries(quillmere_capture PUBLIC quillmere_codec quillmere_protocol PRIVATE quillmere_x11 PkgConfig::QM_XCB_CAPTURE)

# The scriptable backend that the capture supervision is tested with.
add_library(quillmere_capture_screen_sim STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sim/src/sim_screen.cpp)
target_include_directories(quillmere_capture_screen_sim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
target_link_libraries(quillmere_capture_screen_sim PUBLIC quillmere_capture)
qm_warnings(quillmere_capture_screen_sim)

pkg_check_modules(QM_XCB_SCREEN_TESTS REQUIRED IMPORTED_TARGET xcb-xtest)
qm_add_test(quillmere_capture_screen_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/screen_x11_test.cpp
  LIBS quillmere_capture quillmere_test_support PkgConfig::QM_XCB_CAPTURE PkgConfig::QM_XCB_SCREEN_TESTS)
