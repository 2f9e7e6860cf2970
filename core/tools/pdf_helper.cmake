# nalvo-pdf-helper: the process in which PDF text is extracted (see
# src/extract/pdf_text.h). It builds in the two core sources it needs, so that
# it links poppler and ICU alone. The extract layer knows the helper's place in
# the build tree, and building that layer builds the helper.
add_executable(nalvo-pdf-helper
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/pdf_helper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/extract/path_open.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/text/unicode.cpp)
nalvo_layer_headers(nalvo-pdf-helper nalvo_extract nalvo_text)
target_link_libraries(nalvo-pdf-helper PRIVATE PkgConfig::POPPLER_CPP PkgConfig::ICU)
target_compile_definitions(nalvo_extract PRIVATE NALVO_PDF_HELPER_BUILD_PATH="$<TARGET_FILE:nalvo-pdf-helper>")
add_dependencies(nalvo_extract nalvo-pdf-helper)
# Under ThreadSanitizer the helper, a process of one thread, is built without
# it: the sanitizer's shadow memory does not fit in the address-space limit
# that the helper sets itself, which a TSan tree thus keeps testing.
if(NALVO_TSAN)
  target_compile_options(nalvo-pdf-helper PRIVATE -fno-sanitize=thread)
  target_link_options(nalvo-pdf-helper PRIVATE -fno-sanitize=thread)
endif()
