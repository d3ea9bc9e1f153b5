cmake_minimum_required(VERSION 3.25)
# Run as: cmake -DGENERATOR=<make_tables> -DCOMMITTED=<synth/tables.cpp> -DOUT=<scratch file> -P compare_tables.cmake
# Runs the table generator and fails unless its output is the committed table file byte for byte.
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_tables failed (${rc}):\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what make_tables writes (${OUT}): regenerate it, never edit it by hand")
endif()
