include(GoogleTest)

# Tests that need a desktop (X server, session bus, window manager, notification daemon, tray watcher)
# run inside tests/desktop/session.sh; the watcher is built by tests/desktop.
set(QV_DESKTOP_BIN_DIR ${CMAKE_BINARY_DIR}/tests/desktop)
set(QV_DESKTOP_SESSION env QV_SNI_WATCHER=${QV_DESKTOP_BIN_DIR}/qv_sni_watcher
    ${CMAKE_SOURCE_DIR}/tests/desktop/session.sh)

# qv_module(<name> [SESSION] [DEPS targets...] [TEST_DEPS targets...] [DIRS subfolders...] [EXCLUDE files...])
#
# Builds src/<name>/*.cpp (without *_test.cpp) into the library qv_<name>, and, when tests are on,
# every *_test.cpp beside it into one test program qv_<name>_test run by CTest (each test inside a
# private desktop of its own with SESSION).
# Targets are only declared once a module's dependencies are all known, so the order of folders
# does not matter: libraries reference each other by name and CMake resolves them at generate time.
function(qv_module name)
  cmake_parse_arguments(M "SESSION;PLATFORM_TESTS" "" "DEPS;TEST_DEPS;DIRS;EXCLUDE" ${ARGN})
  # DIRS: further folders (relative) whose sources belong to the module, e.g. a platform folder.
  set(src_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(d ${M_DIRS})
    list(APPEND src_globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(x ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(NOT srcs)
    # A module whose first file is still being written: nothing to build yet.
    add_library(qv_${name} INTERFACE)
    target_include_directories(qv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qv_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(qv_${name} STATIC ${srcs})
  set_property(GLOBAL APPEND PROPERTY QV_MODULES qv_${name})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS})
  # A Windows build has the tests of the modules whose tests are written for both systems.
  if(WIN32 AND NOT name IN_LIST QV_WIN_TEST_MODULES)
    set(tests "")
  endif()
  # PLATFORM_TESTS: only the tests in the platform folders; the module's own tests are for the other system.
  if(M_PLATFORM_TESTS)
    set(tests "")
    foreach(d ${M_DIRS})
      file(GLOB dir_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
      list(APPEND tests ${dir_tests})
    endforeach()
  endif()
  if(QV_TESTS AND tests)
    add_executable(qv_${name}_test ${tests})
    target_link_libraries(qv_${name}_test PRIVATE qv_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(qv_${name}_test PRIVATE
      QV_GAMEDATA_DIR="${QV_GAMEDATA_DIR}" QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(M_SESSION)
      # Read when the tests are listed, so it is set before.
      set_target_properties(qv_${name}_test PROPERTIES CROSSCOMPILING_EMULATOR "${QV_DESKTOP_SESSION}")
      set_property(GLOBAL APPEND PROPERTY QV_SESSION_TESTS qv_${name}_test)
    endif()
    # Cross-built tests are run by scripts/test-windows.sh under Wine, not listed here.
    if(NOT CMAKE_CROSSCOMPILING)
      gtest_discover_tests(qv_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QV_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
    endif()
  endif()
endfunction()

# Every Beast user pays dearly at compile time; keep them in as few files as possible (but split a
# file whose instantiations alone take minutes, as server/ does by stream type) and give them the
# include Boost 1.74's asio misses in C++23 mode.
function(qv_beast_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-include;utility")
endfunction()

# qv_embed(<target> <function> <root> FILES <files...> [GZIP])
#
# Carries <files> inside <target>: generates a source defining qv::embedded::<function>() with the
# files' paths relative to <root>. Declare the function in a header of the module that uses it.
function(qv_embed target function root)
  cmake_parse_arguments(E "GZIP" "" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  set(flag "")
  if(E_GZIP)
    set(flag "--gzip")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${QV_EMBED_TOOL} ${flag} ${out} ${function} ${root} ${E_FILES}
    DEPENDS ${QV_EMBED_TOOL} ${E_FILES}
    COMMENT "Embedding ${function}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
