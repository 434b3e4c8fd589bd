# q9_library(NAME [SHARED] SOURCES ... [DEPS ...] [INCLUDES ...])
# One static library per layout folder. SHARED makes a shared library instead:
# for the layers whose state must exist once per process (the per-thread last
# error, waitable objects, windows and their message queues), since every
# module of the suite, loaded libraries too, must see the same one.
function(q9_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# The test programs that drive GTK (real windows on a private Xvfb), labelled "gui".
# The ThreadSanitizer run (test preset tsan) leaves them out: GTK, GLib, GIO
# and fontconfig are not built for the sanitizer, which cannot see their own
# locking and reports races and lock-order inversions inside them on every
# dialog. Only these are left out; everything else runs under the sanitizer.
set(Q9_GUI_TESTS q9_webview_smoke_tests q9_browser_gui_tests q9_dlg_smoke_tests q9_nahost_smoke_tests
    q9_proxy_dialog_smoke_tests q9_cert_dialogs_smoke_tests q9_controls_window_tests q9_logview_gui_tests
    q9_client_process_tests q9_solictl_client_tests q9_msi_client_close_tests q9_weblogon_gui_tests q9_update_mgr_gui_tests
    q9_client_mainwnd_gui_tests q9_client_details_gui_tests q9_client_self_update_tests q9_nahost_window_tests
    q9_nahost_road_window_tests q9_nahost_dpi_tests
    q9_nahost_xdg_tests q9_client_popup_gui_tests q9_client_portal_gui_tests
    q9_client_portal_process_tests q9_oauth_gui_tests q9_kelphost_tray_gui_tests q9_nahost_handover_tests)
# The client's road tests on a veth link and at a broken tunnel, and its start and exit.
list(APPEND Q9_GUI_TESTS q9_client_nla_road_tests q9_client_session_roads_tests q9_client_start_exit_tests
     q9_client_windows_tests q9_client_first_picker_tests)
# The installed package's programs on a private X server.
list(APPEND Q9_GUI_TESTS q9_package_tests)

# q9_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s] [PROPERTIES name value ...])
# A GoogleTest program; each test case becomes a CTest test, so ctest -j runs them in parallel.
# PROPERTIES go to every test case (a RESOURCE_LOCK keeps cases that share a
# system-wide object from running at the same time).
function(q9_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT Q9_TESTS)
    return()
  endif()
  # The ThreadSanitizer run leaves the GUI programs out, so its build does not
  # make them unless asked by name.
  if(Q9_TSAN AND name IN_LIST Q9_GUI_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  # Each test program in folders of its own (tests/support/private_world.cpp).
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads
                        q9_test_world q9_test_world_gtest)
  # The helpers shared by tests (tests/support) are in reach of every test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
  if(name IN_LIST Q9_GUI_TESTS)
    # A toolkit assertion fails the test that meets it (tests/support/wx_assert_guard.cpp).
    target_link_libraries(${name} PRIVATE q9_test_wx_asserts)
    if(Q9_TSAN)
      return()
    endif()
    list(APPEND properties LABELS gui)
  endif()
  # Table cases keep their index in the name: a printed value can hold pointer
  # bytes, which would give the case a new name on every run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES ${properties})
endfunction()

# q9_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS folder]): a libFuzzer target with Q9_FUZZ.
# In the test builds the same entry point is linked with a small main of its
# own (tests/fuzz/replay_main.cpp) into NAME_replay, and the test
# FuzzReplay.NAME runs it over every input in CORPUS: its seeds and the crash
# inputs kept beside them.
function(q9_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT Q9_FUZZ)
    if(Q9_TESTS AND A_CORPUS)
      add_executable(${name}_replay ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
      target_link_libraries(${name}_replay PRIVATE ${A_DEPS} Threads::Threads q9_test_world)
      target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
      add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${A_CORPUS})
      set_tests_properties(FuzzReplay.${name} PROPERTIES TIMEOUT 120 LABELS fuzz_replay)
    endif()
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  # scripts/fuzz.sh runs every fuzz_* program found here.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# q9_bench(NAME SOURCES ... [DEPS ...])
function(q9_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/Q9Version.cmake)

# q9_version_script(TARGET FILE SYMBOL...): links TARGET with a version script
# that exports only the SYMBOLs. The script is written only when it changes: a
# new time on it relinks the library, also under a test that runs a build in
# the tree.
function(q9_version_script target script)
  set(text "{\n  global:\n")
  foreach(sym ${ARGN})
    string(APPEND text "    ${sym};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${script} CONTENT "${text}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# q9_com_server(NAME SOURCES ... [DEPS ...] [EXPORTS symbol...])
# An in-process server library: exports DllGetClassObject, DllCanUnloadNow,
# DllRegisterServer, DllUnregisterServer and the EXPORTS, and keeps every other
# symbol local. So the copies of the static layers it carries stay its own,
# bound inside it, whatever else the process has loaded.
function(q9_com_server name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;EXPORTS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  q9_version_script(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports
    DllGetClassObject DllCanUnloadNow DllRegisterServer DllUnregisterServer ${A_EXPORTS})
endfunction()

# q9_webkit_program(TARGET): a program that runs WebKit (also through a library
# it loads) carries the out-of-line shared-pointer release that WebKit binds
# to, built without the sanitizer's vptr check (platform/webview/src/shared_ptr_release.cpp).
# Its object comes first in the link: the linker keeps the first copy of the
# release it meets, and every other object of the program carries one with the check.
function(q9_webkit_program target)
  set(source ${CMAKE_SOURCE_DIR}/platform/webview/src/shared_ptr_release.cpp)
  get_target_property(sources ${target} SOURCES)
  set_property(TARGET ${target} PROPERTY SOURCES ${source} ${sources})
  set_source_files_properties(${source} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES
    COMPILE_OPTIONS "$<$<BOOL:${Q9_SANITIZE}>:-fno-sanitize=vptr>")
endfunction()
