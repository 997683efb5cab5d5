# The web interface: `npm ci` when the lockfile changes, `npm run build` when a
# source changes, output in ${BV_UI_DIST_DIR} for the shell to embed.
if(NOT BV_BUILD_UI)
  return()
endif()

find_program(BV_NPM npm REQUIRED)
find_program(BV_NODE node REQUIRED)

set(BV_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
set(BV_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist CACHE INTERNAL "Built interface files to embed")
set(BV_SITE_URL "https://brindlecot.example" CACHE STRING "Website that hosts the legal documents")
set(BV_CONTACT_EMAIL "hello@brindlecot.example" CACHE STRING "Maker's contact address shown under About")
set(BV_SECURITY_EMAIL "security@brindlecot.example" CACHE STRING "Address for vulnerability reports shown under About")
# Rewritten only when a setting changes, so a new value rebuilds the page.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ui-build-settings.txt
     CONTENT "BV_VERSION=${PROJECT_VERSION}\nBV_SITE_URL=${BV_SITE_URL}\nBV_CONTACT_EMAIL=${BV_CONTACT_EMAIL}\nBV_SECURITY_EMAIL=${BV_SECURITY_EMAIL}\n")

set(BV_UI_NPM_STAMP ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp)
add_custom_command(
  OUTPUT ${BV_UI_NPM_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNPM=${BV_NPM} -DUI_DIR=${BV_UI_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/ui-npm-ci.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${BV_UI_NPM_STAMP}
  DEPENDS ${BV_UI_SOURCE_DIR}/package-lock.json ${BV_UI_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/cmake/ui-npm-ci.cmake
  COMMENT "Installing interface packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE BV_UI_INPUTS CONFIGURE_DEPENDS
  ${BV_UI_SOURCE_DIR}/src/*
  ${BV_UI_SOURCE_DIR}/public/*
  ${BV_UI_SOURCE_DIR}/scripts/*)
list(APPEND BV_UI_INPUTS
  ${BV_UI_SOURCE_DIR}/index.html
  ${BV_UI_SOURCE_DIR}/vite.config.ts
  ${BV_UI_SOURCE_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${BV_UI_DIST_DIR}/index.html ${BV_UI_DIST_DIR}/legal/licenses.json
  COMMAND ${CMAKE_COMMAND} -E env BV_UI_OUT_DIR=${BV_UI_DIST_DIR} BV_VERSION=${PROJECT_VERSION} BV_SITE_URL=${BV_SITE_URL}
          BV_CONTACT_EMAIL=${BV_CONTACT_EMAIL} BV_SECURITY_EMAIL=${BV_SECURITY_EMAIL}
          ${BV_NPM} run build --silent
  DEPENDS ${BV_UI_NPM_STAMP} ${BV_UI_INPUTS} ${CMAKE_BINARY_DIR}/ui-build-settings.txt
  WORKING_DIRECTORY ${BV_UI_SOURCE_DIR}
  COMMENT "Building the interface into ${BV_UI_DIST_DIR}"
  VERBATIM)

add_custom_target(bv_ui ALL DEPENDS ${BV_UI_DIST_DIR}/index.html)

# The page tests' own pages (e2e/harness), built once here beside the compiles instead of
# by every test file that serves one.
set(BV_UI_TEST_PAGES_DIR ${CMAKE_BINARY_DIR}/ui-test-pages)
file(GLOB BV_UI_TEST_PAGE_INPUTS CONFIGURE_DEPENDS ${BV_UI_SOURCE_DIR}/e2e/harness/*)
set(BV_UI_TEST_PAGES)
foreach(input IN LISTS BV_UI_TEST_PAGE_INPUTS)
  if(input MATCHES "\\.html$")
    get_filename_component(page ${input} NAME)
    list(APPEND BV_UI_TEST_PAGES ${BV_UI_TEST_PAGES_DIR}/e2e/harness/${page})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${BV_UI_TEST_PAGES}
  COMMAND ${CMAKE_COMMAND} -E env BV_VERSION=${PROJECT_VERSION} ${BV_NODE} scripts/build-test-pages.mjs ${BV_UI_TEST_PAGES_DIR}
  DEPENDS ${BV_UI_NPM_STAMP} ${BV_UI_INPUTS} ${BV_UI_TEST_PAGE_INPUTS}
  WORKING_DIRECTORY ${BV_UI_SOURCE_DIR}
  COMMENT "Building the page tests' pages into ${BV_UI_TEST_PAGES_DIR}"
  VERBATIM)
add_custom_target(bv_ui_test_pages ALL DEPENDS ${BV_UI_TEST_PAGES})

enable_testing()
# Vitest is started by node itself: npx first reads the whole package tree, which took
# 18-23 s of wall time per test on the loaded machine (against 3-4 s for the start itself).
set(BV_VITEST ${BV_NODE} ${BV_UI_SOURCE_DIR}/node_modules/vitest/vitest.mjs)
add_test(NAME ui_vitest COMMAND ${BV_VITEST} run WORKING_DIRECTORY ${BV_UI_SOURCE_DIR})
set_tests_properties(ui_vitest PROPERTIES TIMEOUT 300 LABELS ui COST 5000)

# Page tests of the built interface in Debian's Chromium (with a fake shell object).
# They are never left out quietly: without Chromium the interface build stops here.
find_program(BV_CHROMIUM chromium)
if(NOT BV_CHROMIUM)
  message(FATAL_ERROR "Chromium was not found, and the interface's page tests need it: install "
                      "the Debian package chromium (scripts/install-deps.sh does), or set "
                      "BV_CHROMIUM to its path.")
endif()
# One CTest entry per file, each with its own Chromium, servers and temporary folders, so
# CTest spreads them over the cores beside everything else. The longest start first.
file(GLOB BV_PAGE_TEST_FILES CONFIGURE_DEPENDS ${BV_UI_SOURCE_DIR}/e2e/*.test.ts)
foreach(file IN LISTS BV_PAGE_TEST_FILES)
  get_filename_component(name ${file} NAME_WE)
  file(STRINGS ${file} cases REGEX "^[ \t]*(test|it)[(.]")
  list(LENGTH cases count)
  add_test(NAME ui_page.${name}
           COMMAND ${CMAKE_COMMAND} -E env BV_UI_DIST_DIR=${BV_UI_DIST_DIR} BV_UI_TEST_PAGES_DIR=${BV_UI_TEST_PAGES_DIR}
                   CHROMIUM=${BV_CHROMIUM}
                   ${BV_VITEST} run -c vitest.page.config.ts e2e/${name}.test.ts
           WORKING_DIRECTORY ${BV_UI_SOURCE_DIR})
  math(EXPR cost "1000 + 100 * ${count}")
  set_tests_properties(ui_page.${name} PROPERTIES TIMEOUT 1200 LABELS ui COST ${cost})
  # These compare a crafted answer's or card's time with an ordinary one's in the same run:
  # beside seven other browsers the load shifts between the two halves of a comparison.
  if(name STREQUAL "chat" OR name STREQUAL "proposals")
    set_tests_properties(ui_page.${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
