# Run by `cmake --install`: points `current` at the version just installed (a new link
# renamed over the old one, as the updater does) and bin/brindlecot-vuzi through it.
set(BV_ROOT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${BV_INSTALL_ROOT}")
message(STATUS "Installing: ${BV_ROOT}/current")
file(REMOVE ${BV_ROOT}/current.new)
file(CREATE_LINK versions/${BV_INSTALL_VERSION} ${BV_ROOT}/current.new SYMBOLIC)
file(RENAME ${BV_ROOT}/current.new ${BV_ROOT}/current)
set(BV_BIN "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${BV_BINDIR}")
file(MAKE_DIRECTORY ${BV_BIN})
file(RELATIVE_PATH BV_TO_ROOT ${BV_BIN} ${BV_ROOT})
message(STATUS "Installing: ${BV_BIN}/brindlecot-vuzi")
file(REMOVE ${BV_BIN}/brindlecot-vuzi)
file(CREATE_LINK ${BV_TO_ROOT}/current/bin/brindlecot-vuzi ${BV_BIN}/brindlecot-vuzi SYMBOLIC)
# Made by this script, not by an install rule: recorded by hand so an uninstall finds them.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${BV_ROOT}/current" "${BV_BIN}/brindlecot-vuzi")
