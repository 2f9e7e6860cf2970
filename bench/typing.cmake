# Typing into the "search" command as the page sends it, through the dispatcher.
add_executable(nalvo_bench_typing ${CMAKE_CURRENT_LIST_DIR}/typing_bench.cpp)
target_link_libraries(nalvo_bench_typing PRIVATE nalvo_testing nalvo_commands nalvo_core)
target_include_directories(nalvo_bench_typing PRIVATE ${CMAKE_CURRENT_LIST_DIR})
