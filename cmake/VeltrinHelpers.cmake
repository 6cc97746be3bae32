# The source root, also when these helpers are used by the instrumented
# sub-project of tests/sanitize.
get_filename_component(VELTRIN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Headers nearly every file of ours includes, parsed once per target into a
# precompiled header instead of once per file: most of a file's compile time
# goes to them. Off with -DVELTRIN_PCH=OFF (e.g. to check that every file
# includes what it uses).
option(VELTRIN_PCH "Precompile the common headers of each target" ON)
set(VELTRIN_PCH_HEADERS
    <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <utility> <variant> <vector> <fmt/format.h>
    "${VELTRIN_SOURCE_DIR}/src/core/error.hpp" "${VELTRIN_SOURCE_DIR}/src/core/context.hpp"
    "${VELTRIN_SOURCE_DIR}/src/core/json.hpp")
function(veltrin_precompile target)
  if(VELTRIN_PCH)
    target_precompile_headers(${target} PRIVATE ${VELTRIN_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# Test programs and fakes are compiled eight files to a unit: their files
# share most of what they include and instantiate (GoogleTest, Asio, the
# fixtures' modules), and one unit of eight takes well under half the
# compiler time of eight units. A precompiled header would save little on
# top and costs a compile of its own per target. Names private to a test file
# therefore differ from those of its neighbours. Off with
# -DVELTRIN_UNITY_TESTS=OFF, e.g. to check that each file includes what it
# uses.
option(VELTRIN_UNITY_TESTS "Compile test programs and fakes in units of eight files" ON)
function(veltrin_unity_on target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # g++ takes the included files for headers and warns of every member whose
  # type is private to its file; in a unit of files it is still so.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
# veltrin_unity(<target> <switch> [headers...]): units of eight files when the
# option <switch> is on, else one file at a time with the common headers (and
# <headers>) precompiled.
function(veltrin_unity target switch)
  if(${switch})
    veltrin_unity_on(${target})
  else()
    veltrin_precompile(${target} ${ARGN})
  endif()
endfunction()

# The modules too can be compiled in units of eight files. The instrumented
# builds do so (tests/sanitize/project); the main build compiles each file on
# its own, which also shows that each includes what it uses.
option(VELTRIN_UNITY_MODULES "Compile the modules in units of eight files" OFF)

# veltrin_module(<name> [DEPS <targets>...])
# One static library per folder of src/: every .cpp beside the CMakeLists.txt
# (files ending in _main.cpp are left for executables). Target veltrin_<name>,
# alias veltrin::<name>; headers are included as "<name>/<file>.hpp".
function(veltrin_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "_main\\.cpp$")
  add_library(veltrin_${name} STATIC ${_sources})
  add_library(veltrin::${name} ALIAS veltrin_${name})
  target_include_directories(veltrin_${name} PUBLIC ${VELTRIN_SOURCE_DIR}/src)
  target_link_libraries(veltrin_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  veltrin_unity(veltrin_${name} VELTRIN_UNITY_MODULES)
endfunction()

# The environment of a windowed test that needs no session bus: none is
# started on demand (GLib would start one, and with it the accessibility bus,
# and both would outlive the test), and the accessibility bridge is off.
set(VELTRIN_TEST_NO_BUS "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/veltrin-test-bus;NO_AT_BRIDGE=1;GTK_A11Y=none")

# veltrin_test(<name> [NO_LEFTOVERS] [TIMEOUT <s>] [SLOW|SIDE_BY_SIDE <filter> COST <s>] [LIBS <targets>...])
# One GoogleTest executable per folder of tests/: every .cpp beside the
# CMakeLists.txt except files ending in _main.cpp or _fake.cpp, which are
# left for helper programs. NO_LEFTOVERS, for tests that start programs:
# a test that leaves a process of its own running fails (tests/harness).
# SLOW names the tests (a GoogleTest filter) that take minutes, with the
# seconds each takes on a busy two-core machine as their COST: CTest starts
# them first even in a build folder that has no times of its own yet (a
# fresh clone), instead of at the end of the run where nothing runs beside
# them. SIDE_BY_SIDE names long tests that share nothing and mostly wait
# (on child processes and the disk): they run as one CTest test,
# <name>_side_by_side, each in a process of its own at the same time
# (tests/harness/side_by_side.sh), counted as two cores, started first, and
# bounded by twice TIMEOUT as a whole.
function(veltrin_test name)
  cmake_parse_arguments(T "NO_LEFTOVERS" "TIMEOUT;SLOW;SIDE_BY_SIDE;COST" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "(_main|_fake)\\.cpp$")
  add_executable(${name} ${_sources})
  target_include_directories(${name} PRIVATE ${VELTRIN_SOURCE_DIR}/src ${VELTRIN_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_NO_LEFTOVERS)
    target_link_libraries(${name} PRIVATE veltrin_test_harness)
  endif()
  veltrin_unity(${name} VELTRIN_UNITY_TESTS <gtest/gtest.h>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_SLOW)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_SLOW}"
                         PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_SLOW}" PROPERTIES TIMEOUT ${T_TIMEOUT})
  elseif(T_SIDE_BY_SIDE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_SIDE_BY_SIDE}" PROPERTIES TIMEOUT ${T_TIMEOUT})
    add_test(NAME ${name}_side_by_side
             COMMAND ${VELTRIN_SOURCE_DIR}/tests/harness/side_by_side.sh $<TARGET_FILE:${name}> "${T_SIDE_BY_SIDE}")
    math(EXPR _together "${T_TIMEOUT} * 2")
    set_tests_properties(${name}_side_by_side PROPERTIES TIMEOUT ${_together} COST ${T_COST} PROCESSORS 2)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
