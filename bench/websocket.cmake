# WebSocket echo benchmark: the client that measures round trips and throughput, and
# websocket_vs_python.sh, which runs it against the WebSocket layer's echo test server and a
# Python `websockets` echo server side by side.
add_executable(websocket_bench ${CMAKE_CURRENT_LIST_DIR}/websocket_bench.cpp)
# Shares the client frame of the WebSocket tests, a header of its own.
target_include_directories(websocket_bench PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(websocket_bench PRIVATE Threads::Threads)
