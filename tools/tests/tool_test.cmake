# tool_test(<test name> <run> ARGS ... CODE n [STDOUT re] [STDERR re] [ERROR_LINES n]): runs a
# command-line tool (<run>: the emulator and the tool, comma-separated) through run_tool.cmake and
# checks its exit code and output.
function(tool_test name run)
  cmake_parse_arguments(ARG "" "CODE;STDOUT;STDERR;ERROR_LINES" "ARGS" ${ARGN})
  string(REPLACE ";" "," args "${ARG_ARGS}")
  set(defs -DCOMMAND=${run},${args} -DCODE=${ARG_CODE})
  foreach(stream STDOUT STDERR ERROR_LINES)
    if(DEFINED ARG_${stream})
      list(APPEND defs "-D${stream}=${ARG_${stream}}")
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${defs} -P ${CMAKE_CURRENT_LIST_DIR}/run_tool.cmake)
endfunction()
