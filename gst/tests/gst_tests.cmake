# The element's tests: pipelines run in the test process (GStreamer's core elements, `midiparse`
# from gst-plugins-bad, appsrc and appsink) and the element alone in GStreamer's check harness,
# compared with midirender's output. They find the plugin through
# GST_PLUGIN_PATH and keep their plugin registry in the build tree; the registry is scanned in the
# test process itself, as a sanitized plugin cannot be loaded by GStreamer's separate scanner.
pkg_check_modules(GST_APP QUIET IMPORTED_TARGET gstreamer-app-1.0 gstreamer-check-1.0)
if(NOT GST_APP_FOUND)
  message(STATUS "GStreamer plugin tests not built: pkg-config finds no gstreamer-app-1.0 and gstreamer-check-1.0")
  return()
endif()
pkg_get_variable(GST_SYSTEM_PLUGIN_DIR gstreamer-1.0 pluginsdir)
media_add_gtest(gst_midisynth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/midisynth_test.cpp
  LIBS mediahost PkgConfig::GST PkgConfig::GST_APP LABELS gst)
target_compile_definitions(gst_midisynth_test PRIVATE
  MIDIRENDER="$<TARGET_FILE:midirender>"
  SYSTEM_PLUGIN_DIR="${GST_SYSTEM_PLUGIN_DIR}"
  DEFAULT_BANK="${gst_default_bank}"
  EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(gst_midisynth_test gstmediastack midirender)
# The test sets GST_PLUGIN_PATH, GST_REGISTRY (in this directory), GST_REGISTRY_FORK=no and an
# empty system plugin path itself before GStreamer starts, so a hand run is the same as ctest's; it
# loads the system plugins it needs (core elements, app, midi) from GStreamer's plugin directory.
target_compile_definitions(gst_midisynth_test PRIVATE
  PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  TEST_REGISTRY="${CMAKE_CURRENT_BINARY_DIR}/test-registry.bin")

# The element as gst-inspect-1.0 shows it, every property with its description (not in a
# sanitized build: the plugin needs the sanitizer runtime that gst-inspect-1.0 lacks).
find_program(GST_INSPECT gst-inspect-1.0)
if(GST_INSPECT AND NOT MEDIA_SANITIZE)
  add_test(NAME gst.inspect COMMAND ${CMAKE_COMMAND} -DINSPECT=${GST_INSPECT}
    -P ${CMAKE_CURRENT_LIST_DIR}/inspect_check.cmake)
  set_tests_properties(gst.inspect PROPERTIES LABELS gst ENVIRONMENT
    "GST_PLUGIN_PATH=${CMAKE_CURRENT_BINARY_DIR};GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/inspect-registry.bin")
endif()
