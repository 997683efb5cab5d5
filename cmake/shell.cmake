# The GTK/WebKit desktop shell and the executable.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

file(GLOB_RECURSE BV_SHELL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/shell/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_library(bv_shell STATIC ${BV_SHELL_SOURCES})
target_include_directories(bv_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bv_shell PUBLIC bv_core PkgConfig::GTK3 PkgConfig::WEBKIT)
# Xlib's I/O error handler: a lost display runs the exit steps (platform/gtk/lost_display.cpp).
pkg_check_modules(SHELL_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(bv_shell PRIVATE PkgConfig::SHELL_X11)
# Xlib's macros (None, Status, Bool) must not reach the files batched after it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/gtk/lost_display.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

add_executable(brindlecot-vuzi ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(brindlecot-vuzi PRIVATE bv_shell)
# Its reaper is part of it (src/core/reaper.hpp).
add_dependencies(brindlecot-vuzi bv-reaper)

# The application's own updater. A release build names its manifest endpoint and the
# minisign public key ("RW...") its releases are signed with; both are empty by default,
# and such a build says it has no release endpoint. No key is ever kept in the sources.
set(BV_RELEASE_ENDPOINT "" CACHE STRING "Release manifest address: https://host/releases/latest.json")
set(BV_UPDATER_PUBKEY "" CACHE STRING "Minisign public key (the RW... line) release manifests are signed with")
# Releases name the machine and distribution release they were built for, since the
# program links that distribution's libraries.
execute_process(COMMAND uname -m OUTPUT_VARIABLE BV_MACHINE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BV_OS_ID unknown)
set(BV_OS_VERSION "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release BV_OS_LINES)
  foreach(line IN LISTS BV_OS_LINES)
    if(line MATCHES "^ID=\"?([^\"]*)\"?$")
      set(BV_OS_ID ${CMAKE_MATCH_1})
    elseif(line MATCHES "^VERSION_ID=\"?([^\"]*)\"?$")
      set(BV_OS_VERSION ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
set(BV_UPDATE_TARGET "${BV_MACHINE}-${BV_OS_ID}${BV_OS_VERSION}")
target_compile_definitions(brindlecot-vuzi PRIVATE
  "BV_RELEASE_ENDPOINT=\"${BV_RELEASE_ENDPOINT}\""
  "BV_UPDATER_PUBKEY=\"${BV_UPDATER_PUBKEY}\""
  "BV_UPDATE_TARGET=\"${BV_UPDATE_TARGET}\"")

# The application icon: hicolor PNGs at the usual sizes and the window's own icons,
# rendered from the SVG source at build time (gdk-pixbuf with its SVG loader).
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(bv_icons ${CMAKE_SOURCE_DIR}/tools/bv_icons.cpp)
target_link_libraries(bv_icons PRIVATE PkgConfig::PIXBUF)
set(BV_APP_ID com.brindlecot.code)
set(BV_ICON_SOURCE ${CMAKE_SOURCE_DIR}/ui/branding-src/app-icon.svg)
set(BV_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)
set(BV_WINDOW_ICONS ${CMAKE_BINARY_DIR}/generated/window_icons.cpp)
add_custom_command(
  OUTPUT ${BV_WINDOW_ICONS} ${BV_ICON_DIR}/512x512/apps/${BV_APP_ID}.png
  COMMAND bv_icons ${BV_ICON_SOURCE} ${BV_ICON_DIR} ${BV_APP_ID} ${BV_WINDOW_ICONS}
  DEPENDS bv_icons ${BV_ICON_SOURCE}
  COMMENT "Rendering the application icon"
  VERBATIM)
target_sources(bv_shell PRIVATE ${BV_WINDOW_ICONS})

# `cmake --install`: the program in its version folder, the `current` link and
# bin/brindlecot-vuzi through it, its desktop entry and its icons under the prefix.
include(GNUInstallDirs)
install(TARGETS brindlecot-vuzi RUNTIME DESTINATION ${BV_INSTALL_VERSION_DIR}/bin)
install(CODE "set(BV_INSTALL_ROOT ${BV_INSTALL_ROOT})
  set(BV_INSTALL_VERSION ${PROJECT_VERSION})
  set(BV_BINDIR ${CMAKE_INSTALL_BINDIR})")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_layout.cmake)
# The entry names the program by its installed path, known only at install time (the
# prefix may be given to `cmake --install`), so a launcher works without it on PATH.
install(CODE "set(BV_APP_ID ${BV_APP_ID})
  set(BV_DESKTOP_IN ${CMAKE_SOURCE_DIR}/data/${BV_APP_ID}.desktop.in)
  set(BV_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(BV_DATADIR ${CMAKE_INSTALL_DATADIR})")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake)
install(DIRECTORY ${BV_ICON_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

enable_testing()
add_test(NAME desktop_install
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-check
                 -DAPP_ID=${BV_APP_ID} -DPROGRAM=brindlecot-vuzi -DVERSION=${PROJECT_VERSION}
                 -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -P ${CMAKE_SOURCE_DIR}/tests/tools/check_install.cmake)

# The legal files list the package of every library the program links directly.
find_program(BV_NODE node)
if(BV_NODE)
  add_test(NAME legal_files_list_linked_libraries
           COMMAND ${BV_NODE} ${CMAKE_SOURCE_DIR}/ui/scripts/legal.mjs --check-linked $<TARGET_FILE:brindlecot-vuzi>)
endif()
