# Run by `cmake --install`: writes the desktop entry with the program's installed path.
set(BV_EXEC "${CMAKE_INSTALL_PREFIX}/${BV_BINDIR}/brindlecot-vuzi")
# A path the entry would have to quote falls back to the program name, found on PATH.
if(BV_EXEC MATCHES "[^-A-Za-z0-9_./+@~]")
  set(BV_EXEC brindlecot-vuzi)
endif()
set(BV_ENTRY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${BV_DATADIR}/applications/${BV_APP_ID}.desktop")
message(STATUS "Installing: ${BV_ENTRY}")
configure_file(${BV_DESKTOP_IN} ${BV_ENTRY} @ONLY)
