# The kit for the broker's web developers (sdk/): the declarations under the TypeScript compiler,
# and the mock bridge in Chromium (tests/pages, `npm ci` there first).
if(KL_TESTS)
  find_program(KL_NODE node)
  if(KL_NODE)
    foreach(name IN ITEMS types mock)
      add_test(NAME sdk.${name}
               COMMAND "${KL_NODE}" --test "sdk-${name}.test.mjs"
               WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/pages")
      set_tests_properties(sdk.${name} PROPERTIES
        TIMEOUT 180
        LABELS pages
        ENVIRONMENT "KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_PAGES_OUT=${CMAKE_BINARY_DIR}/pages")
    endforeach()
  else()
    message(WARNING "node not found: the kit's tests are not registered")
  endif()
endif()
