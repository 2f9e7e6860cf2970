# The search command over a generated index: the corpus writer and the timing program.
add_executable(nalvo_bench_make_corpus ${CMAKE_CURRENT_LIST_DIR}/make_corpus.cpp)
target_link_libraries(nalvo_bench_make_corpus PRIVATE nalvo_bench_corpus)
add_executable(nalvo_bench_search ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
target_link_libraries(nalvo_bench_search PRIVATE nalvo_testing nalvo_commands nalvo_core)
target_include_directories(nalvo_bench_search PRIVATE ${CMAKE_CURRENT_LIST_DIR})
if(TARGET nalvo_bench_index)
  add_dependencies(nalvo_bench_search nalvo_bench_index)
endif()
