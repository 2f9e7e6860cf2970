# nalvo-pdf-helper: the process in which PDF text is extracted (see
# src/extract/pdf_text.h). The core library knows the helper's place in the
# build tree, and building the library builds the helper.
add_executable(nalvo-pdf-helper
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/pdf_helper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/extract/path_open.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/text/unicode.cpp)
target_include_directories(nalvo-pdf-helper PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nalvo-pdf-helper PRIVATE PkgConfig::POPPLER_CPP PkgConfig::ICU)
target_compile_definitions(nalvo_core PRIVATE NALVO_PDF_HELPER_BUILD_PATH="$<TARGET_FILE:nalvo-pdf-helper>")
add_dependencies(nalvo_core nalvo-pdf-helper)
