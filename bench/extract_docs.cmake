# Document extraction throughput per type next to the command-line tools, and
# the index writer on small text files (prints its figures; not a test).
add_executable(nalvo_bench_extract_docs ${CMAKE_CURRENT_SOURCE_DIR}/extract_docs_bench.cpp)
target_link_libraries(nalvo_bench_extract_docs PRIVATE nalvo_core PkgConfig::LIBZIP)
target_include_directories(nalvo_bench_extract_docs PRIVATE ${CMAKE_SOURCE_DIR}/core/tests)
