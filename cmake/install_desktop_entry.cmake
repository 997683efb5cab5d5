# Run by `cmake --install`: writes the desktop entry with the program's installed path.
set(BV_EXEC "${CMAKE_INSTALL_PREFIX}/${BV_BINDIR}/brindlecot-vuzi")
# The Desktop Entry rules: an argument holding a reserved character is double-quoted, with
# `"`, `` ` ``, `$` and `\` escaped inside; the value as a whole then doubles every `\` and
# writes `%` as `%%`. A bare name instead would need the prefix's bin on PATH.
if(BV_EXEC MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" BV_EXEC "${BV_EXEC}")
  string(REPLACE "\"" "\\\"" BV_EXEC "${BV_EXEC}")
  string(REPLACE "`" "\\`" BV_EXEC "${BV_EXEC}")
  string(REPLACE "$" "\\$" BV_EXEC "${BV_EXEC}")
  set(BV_EXEC "\"${BV_EXEC}\"")
  string(REPLACE "\\" "\\\\" BV_EXEC "${BV_EXEC}")
endif()
string(REPLACE "%" "%%" BV_EXEC "${BV_EXEC}")
set(BV_ENTRY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${BV_DATADIR}/applications/${BV_APP_ID}.desktop")
message(STATUS "Installing: ${BV_ENTRY}")
configure_file(${BV_DESKTOP_IN} ${BV_ENTRY} @ONLY)
# Written by this script, not by an install rule: recorded by hand so an uninstall finds it.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${BV_ENTRY}")
