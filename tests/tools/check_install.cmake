# Installs the build into a scratch prefix and checks what a desktop needs there:
# the program in its version folder with the `current` link and bin/ through it, the
# desktop entry naming the window class and the icon, and the hicolor icons at their
# nominal sizes.
# Run for a plain prefix and for one whose path holds a blank and a letter outside ASCII: the
# desktop entry names the installed program by its absolute path, quoted where it must be.
# The globs list links as they are, never what they lead to: a link left under the prefix is
# what the uninstall check looks for.
cmake_policy(SET CMP0009 NEW)

function(check_prefix PREFIX EXEC)
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc})")
  endif()

  # The layout the application's own update works in.
  set(root ${PREFIX}/lib/brindlecot-vuzi)
  set(version_dir ${root}/versions/${VERSION})
  if(NOT EXISTS ${version_dir}/bin/${PROGRAM} OR IS_DIRECTORY ${version_dir}/bin/${PROGRAM}
     OR IS_SYMLINK ${version_dir}/bin/${PROGRAM})
    message(FATAL_ERROR "the program is not installed in ${version_dir}/bin")
  endif()
  if(NOT IS_SYMLINK ${root}/current)
    message(FATAL_ERROR "no `current` link in ${root}")
  endif()
  file(READ_SYMLINK ${root}/current current)
  if(NOT current STREQUAL "versions/${VERSION}")
    message(FATAL_ERROR "`current` names ${current}, not versions/${VERSION}")
  endif()
  if(NOT IS_SYMLINK ${PREFIX}/bin/${PROGRAM})
    message(FATAL_ERROR "${PREFIX}/bin/${PROGRAM} is not a link through `current`")
  endif()
  file(READ_SYMLINK ${PREFIX}/bin/${PROGRAM} through)
  if(NOT through STREQUAL "../lib/brindlecot-vuzi/current/bin/${PROGRAM}")
    message(FATAL_ERROR "${PREFIX}/bin/${PROGRAM} names ${through}")
  endif()
  file(REAL_PATH ${PREFIX}/bin/${PROGRAM} resolved)
  file(REAL_PATH ${version_dir}/bin/${PROGRAM} expected)
  if(NOT resolved STREQUAL expected)
    message(FATAL_ERROR "${PREFIX}/bin/${PROGRAM} resolves to ${resolved}")
  endif()

  # The image converter, where the program looks for it: beside its bin/ folder.
  if(NOT EXISTS ${version_dir}/libexec/brindlecot-vuzi/bv-image-convert)
    message(FATAL_ERROR "the image converter is not installed in ${version_dir}/libexec/brindlecot-vuzi")
  endif()
  if(NOT EXISTS ${version_dir}/libexec/brindlecot-vuzi/bv-reaper)
    message(FATAL_ERROR "the reaper is not installed in ${version_dir}/libexec/brindlecot-vuzi")
  endif()

  # Installing again keeps the layout: the link is replaced, not followed.
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  file(READ_SYMLINK ${root}/current again)
  if(NOT rc EQUAL 0 OR NOT again STREQUAL "versions/${VERSION}" OR EXISTS ${root}/current.new)
    message(FATAL_ERROR "a second install broke the layout (${rc}, ${again})")
  endif()

  set(entry ${PREFIX}/share/applications/${APP_ID}.desktop)
  if(NOT EXISTS ${entry})
    message(FATAL_ERROR "no desktop entry at ${entry}")
  endif()
  file(STRINGS ${entry} lines ENCODING UTF-8)
  foreach(expected "StartupWMClass=${APP_ID}" "Icon=${APP_ID}" "Exec=${EXEC}" "Type=Application")
    list(FIND lines "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the desktop entry lacks ${expected}: ${lines}")
    endif()
  endforeach()
  find_program(VALIDATE desktop-file-validate)
  if(VALIDATE)
    execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
      message(FATAL_ERROR "desktop-file-validate: ${out}")
    endif()
  endif()

  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
    if(NOT EXISTS ${png})
      message(FATAL_ERROR "no ${size}x${size} icon")
    endif()
    # PNG signature, then the IHDR chunk with width and height as 32-bit big-endian.
    file(READ ${png} head LIMIT 24 HEX)
    string(SUBSTRING "${head}" 0 16 signature)
    string(SUBSTRING "${head}" 32 8 width_hex)
    string(SUBSTRING "${head}" 40 8 height_hex)
    math(EXPR width "0x${width_hex}")
    math(EXPR height "0x${height_hex}")
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
      message(FATAL_ERROR "${png} is not a ${size}x${size} PNG (${width}x${height})")
    endif()
  endforeach()
  if(NOT EXISTS ${PREFIX}/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
    message(FATAL_ERROR "no scalable icon")
  endif()

  # Uninstalling removes every file and link the install made, and the program's own folder
  # with a version the update placed there; the data folder is not under the prefix.
  file(MAKE_DIRECTORY ${root}/versions/9.9.9/bin)
  file(WRITE ${root}/versions/9.9.9/bin/${PROGRAM} "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${BUILD_DIR}/install_manifest.txt -P ${SOURCE_DIR}/cmake/uninstall.cmake
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the uninstall failed (${rc})")
  endif()
  file(GLOB_RECURSE left LIST_DIRECTORIES false ${PREFIX}/*)
  file(GLOB_RECURSE links LIST_DIRECTORIES true ${PREFIX}/*)
  foreach(path IN LISTS links)
    if(IS_SYMLINK "${path}")
      list(APPEND left "${path}")
    endif()
  endforeach()
  if(left OR EXISTS ${root})
    message(FATAL_ERROR "the uninstall left ${left}")
  endif()
  file(REMOVE_RECURSE ${PREFIX})
endfunction()

check_prefix("${PREFIX}/plain" "${PREFIX}/plain/bin/${PROGRAM}")
check_prefix("${PREFIX}/with blank/josé" "\"${PREFIX}/with blank/josé/bin/${PROGRAM}\"")
