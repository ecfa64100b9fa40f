# HTTP/1.1 server load benchmark: the connection-per-request load generator, a server that
# answers every request with a fixed 60-byte body, and http_server_vs_nginx.sh, which runs both
# against nginx side by side.
add_executable(loadgen ${CMAKE_CURRENT_LIST_DIR}/loadgen.cpp)
target_link_libraries(loadgen PRIVATE Threads::Threads)

if(TARGET korvo_http_starter)
  add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cpp)
  target_link_libraries(http_bench_server PRIVATE korvo_http_starter)
endif()
