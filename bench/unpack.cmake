# The cost of installing large or hostile update packages.
#   nalvo_bench_unpack [--dir DIR]   a 19,990-deep package, 20,000-file packages, flat and 31 folders deep, and one that inflates 1,000 times
if(TARGET nalvo_updates AND TARGET korvanti-nalvo)
  add_executable(nalvo_bench_unpack ${CMAKE_CURRENT_LIST_DIR}/unpack_bench.cpp)
  target_link_libraries(nalvo_bench_unpack PRIVATE nalvo_updates nalvo_state PkgConfig::LIBARCHIVE)
  target_compile_definitions(nalvo_bench_unpack PRIVATE NALVO_PROGRAM_DIR="$<TARGET_FILE_DIR:korvanti-nalvo>")
  add_dependencies(nalvo_bench_unpack korvanti-nalvo nalvo-desktop nalvo-pdf-helper)
endif()
