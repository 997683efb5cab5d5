# The reaper: a program of its own that ends every job's processes once the program is gone,
# however it went (src/core/reaper.hpp). Small on purpose: it runs beside the program all the
# time. It sits where the program looks for it, libexec/brindlecot-vuzi/ beside bin/.
add_executable(bv-reaper ${CMAKE_SOURCE_DIR}/tools/bv_reaper.cpp ${CMAKE_SOURCE_DIR}/src/core/reaper.cpp)
target_include_directories(bv-reaper PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(bv-reaper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/libexec/brindlecot-vuzi)
include(GNUInstallDirs)
install(TARGETS bv-reaper RUNTIME DESTINATION ${BV_INSTALL_VERSION_DIR}/libexec/brindlecot-vuzi)
