# The image converter the vision models' input goes through: a program of its own, so
# that image decoders run in a separate, limited process (gdk-pixbuf with the HEIF and
# WebP loaders). It sits where the program looks for it, libexec/brindlecot-vuzi/ beside
# the program's bin/, both in the build tree and in the installed version folder.
pkg_check_modules(PIXBUF_CONVERT REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(bv-image-convert ${CMAKE_SOURCE_DIR}/tools/bv_image_convert.cpp)
target_link_libraries(bv-image-convert PRIVATE PkgConfig::PIXBUF_CONVERT)
set(BV_IMAGE_CONVERT_DIR ${CMAKE_BINARY_DIR}/libexec/brindlecot-vuzi)
set_target_properties(bv-image-convert PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BV_IMAGE_CONVERT_DIR})
include(GNUInstallDirs)
install(TARGETS bv-image-convert RUNTIME DESTINATION ${BV_INSTALL_VERSION_DIR}/libexec/brindlecot-vuzi)
