# Embeds the interface files into bv_core: a host tool compresses every file of
# the interface folder (the built UI, or the placeholder page without it) into a
# generated source. The tool runs on every build and rewrites its output only
# when the folder's content changed.
add_executable(bv_embed ${CMAKE_SOURCE_DIR}/tools/bv_embed.cpp ${CMAKE_SOURCE_DIR}/src/app/mime_types.cpp)
target_include_directories(bv_embed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bv_embed PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(BV_EMBED_DEPENDS bv_embed)
if(DEFINED BV_UI_DIST_DIR AND TARGET bv_ui)
  set(BV_EMBED_DIR ${BV_UI_DIST_DIR})
  list(APPEND BV_EMBED_DEPENDS bv_ui)
elseif(DEFINED BV_UI_DIST_DIR AND EXISTS ${BV_UI_DIST_DIR}/index.html)
  set(BV_EMBED_DIR ${BV_UI_DIST_DIR})
else()
  set(BV_EMBED_DIR ${CMAKE_SOURCE_DIR}/src/app/shell/placeholder)
endif()
message(STATUS "Embedded interface files from ${BV_EMBED_DIR}")

set(BV_EMBED_OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_target(bv_embed_assets
  COMMAND bv_embed ${BV_EMBED_DIR} ${BV_EMBED_OUTPUT}
  BYPRODUCTS ${BV_EMBED_OUTPUT}
  DEPENDS ${BV_EMBED_DEPENDS}
  COMMENT "Embedding interface files"
  VERBATIM)
# The generated file is a library of its own that bv_core's users link after it, so
# that only this one compile waits for npm and Vite: as a source of bv_core it would
# hold back every compile of bv_core and of every target that links it.
add_library(bv_assets STATIC ${BV_EMBED_OUTPUT})
target_include_directories(bv_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(bv_assets bv_embed_assets)
target_link_libraries(bv_core INTERFACE bv_assets)
