# media_add_library(<name> SOURCES ... [HEADERS ...]): one of the shipped shared libraries.
# Symbols are hidden unless the public header marks them for export; the libraries use no
# exceptions and no RTTI, and they are linked by the C driver so that no C++ runtime is pulled in.
function(media_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(mediastack::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    PUBLIC_HEADER "${ARG_HEADERS}"
    EXPORT_NAME ${name})
  target_link_options(${name} PRIVATE -Wl,-z,relro,-z,now)
  # clang leaves the sanitizer and coverage runtimes out of shared libraries: the executable that
  # loads them provides those symbols, so only there may a library keep them undefined.
  if(NOT (MEDIA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # Clang stops constant evaluation much earlier than gcc; the tables built at compile time need more.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=100000000>)
  endif()
  install(TARGETS ${name} EXPORT mediastackTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(MEDIA_PC_NAME ${name})
  # The prefix relative to the .pc file, so that an install moved or made with --prefix still works.
  file(RELATIVE_PATH MEDIA_PC_PREFIX_FROM_PCFILEDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" MEDIA_PC_PREFIX_FROM_PCFILEDIR "${MEDIA_PC_PREFIX_FROM_PCFILEDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set_property(GLOBAL APPEND PROPERTY MEDIA_LIBRARIES ${name})
endfunction()
