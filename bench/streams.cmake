# Buffered stream read byte by byte, as the request parser reads, against the same bytes read
# from a plain memory stream.
if(TARGET streams)
  add_executable(streams_bench ${CMAKE_CURRENT_LIST_DIR}/streams_bench.cpp)
  target_link_libraries(streams_bench PRIVATE streams benchmark::benchmark)
endif()
