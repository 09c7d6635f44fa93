# The web front end: the main window's application (TypeScript, frontend/src)
# is built by Vite into the build tree, together with the plain pages of the
# other windows; the result is embedded into the program. The npm packages
# come from frontend/package-lock.json: scripts/setup.sh installs them from the
# registry, and the build reinstalls them from npm's cache only (no network).
# The Vite build runs again only when a front-end source changes.
#
# Sets PLINVA_FRONTEND_DIR (the files to embed) and PLINVA_FRONTEND_DEPENDS
# (what their embedding waits for).
set(PLINVA_FRONTEND_SOURCE_DIR "${PROJECT_SOURCE_DIR}/frontend")

# The front end's own tests, registered by tests/CMakeLists.txt: Vitest unit
# tests, and the built pages in headless Chromium against a fake bridge.
function(plinva_add_frontend_tests)
  get_property(dist GLOBAL PROPERTY PLINVA_FRONTEND_BUILT_DIR)
  if(NOT dist)
    return()
  endif()
  add_test(NAME Frontend.Unit
    COMMAND "${PROJECT_SOURCE_DIR}/frontend/node_modules/.bin/vitest" run --config vitest.config.ts
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/frontend")
  add_test(NAME Frontend.Browser
    COMMAND ${CMAKE_COMMAND} -E env "PLINVA_FRONTEND_DIST=${dist}"
            "${PROJECT_SOURCE_DIR}/frontend/node_modules/.bin/vitest" run --config vitest.e2e.config.ts
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/frontend")
  # 77: no Chromium on this machine.
  # Vitest's workers and Chromium keep two cores busy. The browser tests are
  # the suite's longest row: they start first, beside the rest.
  set_tests_properties(Frontend.Unit Frontend.Browser PROPERTIES TIMEOUT 600 PROCESSORS 2)
  set_tests_properties(Frontend.Browser PROPERTIES SKIP_RETURN_CODE 77 COST 1000)
endfunction()

set(PLINVA_FRONTEND_PREBUILT_DIR "" CACHE PATH "Already built front-end files to embed instead of building frontend/")

if(PLINVA_FRONTEND_PREBUILT_DIR)
  if(NOT EXISTS "${PLINVA_FRONTEND_PREBUILT_DIR}/index.html")
    message(FATAL_ERROR "PLINVA_FRONTEND_PREBUILT_DIR has no index.html: ${PLINVA_FRONTEND_PREBUILT_DIR}")
  endif()
  set(PLINVA_FRONTEND_DIR "${PLINVA_FRONTEND_PREBUILT_DIR}")
  file(GLOB_RECURSE PLINVA_FRONTEND_DEPENDS CONFIGURE_DEPENDS "${PLINVA_FRONTEND_PREBUILT_DIR}/*")
  return()
endif()

find_program(PLINVA_NODE node)
find_program(PLINVA_NPM npm)
if(NOT PLINVA_NODE OR NOT PLINVA_NPM)
  message(FATAL_ERROR "Node.js and npm build the front end; run scripts/setup.sh "
                      "(or pass -DPLINVA_FRONTEND_PREBUILT_DIR=<built files>)")
endif()

set(PLINVA_FRONTEND_DIR "${CMAKE_BINARY_DIR}/frontend/dist")
set_property(GLOBAL PROPERTY PLINVA_FRONTEND_BUILT_DIR "${PLINVA_FRONTEND_DIR}")
set(_fe "${PLINVA_FRONTEND_SOURCE_DIR}")
set(_fe_stamps "${CMAKE_BINARY_DIR}/frontend")

add_custom_command(
  OUTPUT "${_fe_stamps}/npm.stamp"
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/frontend_deps.sh" --offline
  COMMAND ${CMAKE_COMMAND} -E touch "${_fe_stamps}/npm.stamp"
  DEPENDS "${_fe}/package.json" "${_fe}/package-lock.json" "${PROJECT_SOURCE_DIR}/scripts/frontend_deps.sh"
  COMMENT "Installing the front end's npm packages (from npm's cache)")

file(GLOB_RECURSE _fe_sources CONFIGURE_DEPENDS "${_fe}/src/*")
file(GLOB _fe_top CONFIGURE_DEPENDS "${_fe}/*.html" "${_fe}/*.js" "${_fe}/*.css" "${_fe}/*.ts" "${_fe}/tsconfig.json")
add_custom_command(
  OUTPUT "${_fe_stamps}/build.stamp"
  COMMAND "${_fe}/node_modules/.bin/tsc" --noEmit -p "${_fe}/tsconfig.json"
  COMMAND ${CMAKE_COMMAND} -E env "PLINVA_FRONTEND_OUT=${PLINVA_FRONTEND_DIR}"
          "${_fe}/node_modules/.bin/vite" build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch "${_fe_stamps}/build.stamp"
  WORKING_DIRECTORY "${_fe}"
  DEPENDS "${_fe_stamps}/npm.stamp" ${_fe_sources} ${_fe_top}
  COMMENT "Building the front end (Vite)")
set(PLINVA_FRONTEND_DEPENDS "${_fe_stamps}/build.stamp")

