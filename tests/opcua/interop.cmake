# Interoperability tests: our server (opcua_test_server, the test address
# space on loopback) driven by another stack's client, node-opcua-client from
# npm, run by node's own test runner; one ctest test per interop/*.test.mjs.
# npm ci installs the client, pinned by interop/package-lock.json, into the
# build tree (interop/node_modules here), never into the source tree.
add_executable(opcua_test_server ${CMAKE_CURRENT_SOURCE_DIR}/test_server_main.cc)
target_include_directories(opcua_test_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(opcua_test_server PRIVATE opcua_server)

find_program(LUMBRA_NODE node)
find_program(LUMBRA_NPM npm)
if(NOT LUMBRA_NODE OR NOT LUMBRA_NPM)
  message(WARNING "node or npm not found: the OPC UA interoperability tests are left out "
                  "(scripts/setup installs nodejs and npm)")
  return()
endif()

set(interop_source ${CMAKE_CURRENT_SOURCE_DIR}/interop)
set(interop_binary ${CMAKE_CURRENT_BINARY_DIR}/interop)
# npm ci writes node_modules/.package-lock.json last, so it marks a complete install.
set(interop_installed ${interop_binary}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${interop_installed}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${interop_binary}
  COMMAND ${CMAKE_COMMAND} -E copy ${interop_source}/package.json ${interop_source}/package-lock.json
          ${interop_binary}
  COMMAND ${CMAKE_COMMAND} -E chdir ${interop_binary} ${LUMBRA_NPM} ci --no-audit --no-fund
  DEPENDS ${interop_source}/package.json ${interop_source}/package-lock.json
  COMMENT "npm ci: node-opcua-client for the OPC UA interoperability tests"
  VERBATIM)
add_custom_target(opcua_interop_npm ALL DEPENDS ${interop_installed})
# The tests need both: building the server program installs the client too.
add_dependencies(opcua_test_server opcua_interop_npm)

# The test files stay in the source tree; helpers.mjs loads the client from
# OPCUA_INTEROP_DIR. Label "interop".
file(GLOB interop_tests CONFIGURE_DEPENDS ${interop_source}/*.test.mjs)
foreach(test_file ${interop_tests})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME opcua_interop_${test_name}
           COMMAND ${LUMBRA_NODE} --test --test-reporter=tap ${test_file})
  set_tests_properties(opcua_interop_${test_name} PROPERTIES
    LABELS interop
    TIMEOUT 300
    ENVIRONMENT "OPCUA_TEST_SERVER=$<TARGET_FILE:opcua_test_server>;OPCUA_INTEROP_DIR=${interop_binary}")
endforeach()
# The capture test skips itself when tshark is missing or may not capture;
# ctest then shows it as skipped. Only that file gets the pattern: a file of
# several tests would be reported skipped even when another of them failed.
if(TEST opcua_interop_capture)
  set_tests_properties(opcua_interop_capture PROPERTIES SKIP_REGULAR_EXPRESSION "\n# skipped [1-9]")
endif()
