# The corpus generator that the benchmarks share.
add_library(nalvo_bench_corpus STATIC ${CMAKE_CURRENT_LIST_DIR}/corpus_gen.cpp)
target_include_directories(nalvo_bench_corpus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(nalvo_bench_corpus PUBLIC nalvo_core)
