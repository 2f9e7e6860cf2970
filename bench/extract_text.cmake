# Throughput of the text, RTF and legacy Word extractors next to unrtf, catdoc
# and antiword (when installed): nalvo_bench_extract_text [MB] [--dir DIR]
add_executable(nalvo_bench_extract_text ${CMAKE_CURRENT_LIST_DIR}/extract_text_bench.cpp)
target_link_libraries(nalvo_bench_extract_text PRIVATE nalvo_core)
