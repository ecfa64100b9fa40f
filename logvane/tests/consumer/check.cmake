# Configures, builds and runs the consumer application, and checks the logger names of the
# lines it logs through the libraries.
#
#   cmake -DCONSUMER_SOURCE_DIR=... -DCONSUMER_BINARY_DIR=... -DGUESTLIST_SOURCE_DIR=...
#         -DGUESTLIST_LIBRARIES=a.a|b.a -DGUESTLIST_SANITIZE=... -DCXX_COMPILER=...
#         -DGENERATOR=... -DMAKE_PROGRAM=... -P check.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${CONSUMER_BINARY_DIR}")
run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${CONSUMER_BINARY_DIR}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DGUESTLIST_SOURCE_DIR=${GUESTLIST_SOURCE_DIR}" "-DGUESTLIST_LIBRARIES=${GUESTLIST_LIBRARIES}"
    "-DGUESTLIST_SANITIZE=${GUESTLIST_SANITIZE}")
run(${CMAKE_COMMAND} --build "${CONSUMER_BINARY_DIR}" --parallel 2)

execute_process(COMMAND "${CONSUMER_BINARY_DIR}/consumer" RESULT_VARIABLE status
                OUTPUT_VARIABLE lines ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The consumer ended with ${status}:\n${lines}${errors}")
endif()

# Each TRACE line: the name column, then the coloured level.
string(ASCII 27 escape)
set(name_column "  ${escape}\\[33mstreams\\.types\\.buffered${escape}\\[0m ${escape}\\[37;1mTRACE")
string(REGEX MATCHALL "[^\n]*\n" entries "${lines}")
set(expected
    "Read 4 elements from internal buffer\\."
    "Refreshing internal buffer to read at most 4 more elements\\."
    "Refreshed internal buffer with 1 more elements\\."
    "Internal stream has ended\\.")
foreach(message IN LISTS expected)
  if(NOT lines MATCHES "${name_column}${escape}\\[0m ${escape}\\[90m[-0-9T:.]+${escape}\\[0m ${message}\n")
    message(FATAL_ERROR "No TRACE line \"${message}\" under the name streams.types.buffered in:\n${lines}")
  endif()
endforeach()
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^${name_column}")
    message(FATAL_ERROR "A line under another name, or at another level:\n${entry}")
  endif()
endforeach()
message(STATUS "The consumer logged under the libraries' module names:\n${lines}")
