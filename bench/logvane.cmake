# The log call against spdlog set up the same way: a format call suppressed by the level, and
# an emitted coloured INFO line flushed to /dev/null, on one thread and on eight.
find_package(spdlog QUIET)
if(TARGET logvane AND TARGET spdlog::spdlog)
  add_executable(logvane_bench ${CMAKE_CURRENT_LIST_DIR}/logvane_bench.cpp)
  target_link_libraries(logvane_bench PRIVATE logvane spdlog::spdlog benchmark::benchmark)
endif()
