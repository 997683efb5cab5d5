# The GTK/WebKit desktop shell and the executable.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

file(GLOB_RECURSE BV_SHELL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/shell/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_library(bv_shell STATIC ${BV_SHELL_SOURCES})
target_include_directories(bv_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bv_shell PUBLIC bv_core PkgConfig::GTK3 PkgConfig::WEBKIT)

add_executable(brindlecot-vuzi ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(brindlecot-vuzi PRIVATE bv_shell)
