# GoogleTest for the suites: the system build natively, built from Debian's sources for the target
# when cross-compiling (tests then run through CMAKE_CROSSCOMPILING_EMULATOR).
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  set(MEDIA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the target")
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MEDIA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
endif()
find_package(Threads REQUIRED)

# Test programs are compiled for a quick build (their compile time is most of a configuration's,
# several times over under the sanitizers): light optimisation, line tables only. The libraries
# and tools they test keep the configuration's own flags. Empty: the configuration's flags.
set(MEDIA_TEST_COMPILE_OPTIONS -Og -g1 CACHE STRING "Compile options of the test programs")
if(CMAKE_CROSSCOMPILING)
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE ${MEDIA_TEST_COMPILE_OPTIONS})
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

# Timeouts are generous because the ARM suite runs under user-mode emulation.
if(CMAKE_CROSSCOMPILING)
  set(MEDIA_TEST_TIMEOUT 1800)
else()
  set(MEDIA_TEST_TIMEOUT 600)
endif()

# A real General MIDI SoundFont (Debian's timgm6mb-soundfont) for the import tests.
set(MEDIA_GM_SOUNDFONT /usr/share/sounds/sf2/TimGM6mb.sf2 CACHE FILEPATH "SoundFont for the import tests")

# media_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT seconds] [LABELS ...]): one test
# executable, its cases registered with CTest.
function(media_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${MEDIA_TEST_COMPILE_OPTIONS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${MEDIA_TEST_TIMEOUT})
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()

# media_add_export_test(<lib> EXPECT sym... [EXPECT_FILE file] [IMPORTS sym...] [NEEDED lib...]
#                       [MAX_WRITABLE bytes]):
# the library's dynamic symbol table and dependencies, checked with readelf. Sanitized builds
# add runtime dependencies and symbols, so the check runs only in plain builds.
function(media_add_export_test lib)
  cmake_parse_arguments(ARG "" "EXPECT_FILE;MAX_WRITABLE" "EXPECT;IMPORTS;NEEDED" ${ARGN})
  if(MEDIA_SANITIZE)
    return()
  endif()
  set(expect ${ARG_EXPECT})
  if(ARG_EXPECT_FILE)
    file(STRINGS ${ARG_EXPECT_FILE} from_file REGEX "^[A-Za-z_]")
    list(APPEND expect ${from_file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_EXPECT_FILE})
  endif()
  set(needed libc.so.6 libgcc_s.so.1 ${ARG_NEEDED})
  # Lists travel as comma-separated words: add_test would split them at semicolons.
  string(REPLACE ";" "," expect "${expect}")
  string(REPLACE ";" "," needed "${needed}")
  set(args -DREADELF=${CMAKE_READELF} -DLIB=$<TARGET_FILE:${lib}> -DEXPECT=${expect} -DNEEDED=${needed})
  if(DEFINED ARG_MAX_WRITABLE)
    list(APPEND args -DMAX_WRITABLE=${ARG_MAX_WRITABLE})
  endif()
  if(ARG_IMPORTS)
    string(REPLACE ";" "," imports "${ARG_IMPORTS}")
    list(APPEND args -DIMPORTS=${imports})
  endif()
  add_test(NAME Exports.${lib} COMMAND ${CMAKE_COMMAND} ${args} -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()

# media_link_peer(<test target> <prefix> <pkg-config module> <Debian package> <have macro> <missing
# macro>): a peer library that a comparison test links, found through pkg-config in native builds
# only (no target copy of it exists for the cross build). The test sees <have macro> 1 and links
# PkgConfig::<prefix>, or sees 0 and <missing macro> as a string saying why, and skips.
function(media_link_peer target prefix module package have missing_macro)
  set(missing "")
  if(CMAKE_CROSSCOMPILING)
    set(missing "cross-compiled build, the peer runs in the native build")
  else()
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
    endif()
    if(NOT ${prefix}_FOUND)
      set(missing "pkg-config finds no ${module} (apt-get install ${package})")
    endif()
  endif()
  if(missing)
    message(STATUS "${target}: the peer test skips: ${missing}")
    target_compile_definitions(${target} PRIVATE ${have}=0 "${missing_macro}=\"${missing}\"")
  else()
    target_compile_definitions(${target} PRIVATE ${have}=1)
    target_link_libraries(${target} PRIVATE PkgConfig::${prefix})
  endif()
endfunction()
