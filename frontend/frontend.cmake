# Builds the control page and the OBS overlay page with npm + Vite, and registers the pages' unit
# tests (Vitest). Included by the top-level CMakeLists.txt.
#
# Sets, for src/shell/ which embeds the page files into the binaries:
#   OVANTRA_PAGE_DIR    the folder of built page files (frontend/dist)
#   OVANTRA_PAGE_STAMP  a file that the page build rule produces, to depend on
#
# Vite writes into this build tree first; the result is then mirrored into frontend/dist with
# copy-if-different, so that several build folders sharing one checkout never see the page
# folder half written, and an unchanged page leaves frontend/dist untouched.

find_program(OVANTRA_NPM npm REQUIRED)

set(_page_src ${CMAKE_CURRENT_LIST_DIR})
set(_page_out ${PROJECT_BINARY_DIR}/frontend/dist)
set(OVANTRA_PAGE_DIR ${PROJECT_SOURCE_DIR}/frontend/dist)
set(OVANTRA_PAGE_STAMP ${PROJECT_BINARY_DIR}/frontend/page.stamp)

file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS ${_page_src}/src/*)

add_custom_command(
  OUTPUT ${OVANTRA_PAGE_STAMP}
  # scripts/setup runs npm ci; this only covers a checkout that skipped it.
  COMMAND sh -c "test -d node_modules || '${OVANTRA_NPM}' ci --no-audit --no-fund"
  COMMAND ${OVANTRA_NPM} run build -- --logLevel warn --outDir ${_page_out} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -DFROM=${_page_out} -DTO=${OVANTRA_PAGE_DIR}
          -P ${_page_src}/mirror_dist.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${OVANTRA_PAGE_STAMP}
  WORKING_DIRECTORY ${_page_src}
  DEPENDS ${_page_src}/package.json
          ${_page_src}/package-lock.json
          ${_page_src}/index.html
          ${_page_src}/overlay.html
          ${_page_src}/vite.config.js
          ${_page_src}/mirror_dist.cmake
          ${_page_sources}
  COMMENT "Building the control page (Vite)"
  VERBATIM)

add_custom_target(ovantra_page ALL DEPENDS ${OVANTRA_PAGE_STAMP})

# The pages' unit tests: the player, the overlay's queue and the page's state logic, in Node
# without a browser. scripts/setup installs Vitest with the other page packages (npm ci).
if(OVANTRA_TESTS)
  add_test(NAME page_unit_test COMMAND ${OVANTRA_NPM} test WORKING_DIRECTORY ${_page_src})
  set_tests_properties(page_unit_test PROPERTIES
    ENVIRONMENT "CI=1;NO_COLOR=1"
    LABELS "page;no-tsan"
    TIMEOUT 300)
endif()
