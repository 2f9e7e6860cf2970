# Indexing benchmarks and the kill test of the full scan.
#   nalvo_bench_index --db FILE ROOT...   one real full scan, with its rate
#   nalvo_bench_indexing [ENTRIES]        first scan, unchanged rescan and change latency on a generated tree
#   nalvo_kill_scan_check [ENTRIES]       full scans killed at ten random moments; integrity and reconciliation
if(TARGET nalvo_indexing)
  add_executable(nalvo_bench_index ${CMAKE_CURRENT_LIST_DIR}/bench_index.cpp)
  target_link_libraries(nalvo_bench_index PRIVATE nalvo_testing nalvo_indexing)

  add_executable(nalvo_bench_indexing ${CMAKE_CURRENT_LIST_DIR}/bench_indexing.cpp)
  target_link_libraries(nalvo_bench_indexing PRIVATE nalvo_testing nalvo_indexing)
  # The deep folder chain and the PDF document of the core's test fixtures.
  target_include_directories(nalvo_bench_indexing PRIVATE ${CMAKE_SOURCE_DIR}/core/tests)

  add_executable(nalvo_kill_scan_check ${CMAKE_CURRENT_LIST_DIR}/kill_scan_check.cpp)
  target_link_libraries(nalvo_kill_scan_check PRIVATE nalvo_testing nalvo_indexing)
  target_compile_definitions(nalvo_kill_scan_check PRIVATE
    NALVO_BENCH_INDEX="$<TARGET_FILE:nalvo_bench_index>")
  add_dependencies(nalvo_kill_scan_check nalvo_bench_index)
  add_test(NAME kill_scan_check COMMAND nalvo_kill_scan_check 30000)
  set_tests_properties(kill_scan_check PROPERTIES TIMEOUT 600 LABELS slow)
endif()
