# The page tools are a script of their own (src/web/browser/page_tools.js), which the page
# tests load as it is; the build turns it into a source of bv_core.
set(BV_PAGE_TOOLS_JS ${CMAKE_SOURCE_DIR}/src/web/browser/page_tools.js)
set(BV_PAGE_TOOLS_CPP ${CMAKE_BINARY_DIR}/generated/page_tools_script.cpp)
add_custom_command(
  OUTPUT ${BV_PAGE_TOOLS_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${BV_PAGE_TOOLS_JS} -DOUTPUT=${BV_PAGE_TOOLS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
  DEPENDS ${BV_PAGE_TOOLS_JS} ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
  COMMENT "Embedding the page tools script"
  VERBATIM)
set_source_files_properties(${BV_PAGE_TOOLS_CPP} PROPERTIES GENERATED TRUE SKIP_UNITY_BUILD_INCLUSION TRUE)
target_sources(bv_core PRIVATE ${BV_PAGE_TOOLS_CPP})
