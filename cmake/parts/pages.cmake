# Tests of the page scripts, the title rule and the embedded pages (Chromium).
if(KL_TESTS)
  kl_unit_test(title_rule_test tests/unit/shell/title_rule_test.cpp LIBS kl_shell)
  kl_unit_test(page_scripts_test tests/unit/shell/page_scripts_test.cpp LIBS kl_shell)
  kl_unit_test(page_languages_test tests/unit/shell/page_languages_test.cpp LIBS kl_shell)

  # Prints the page-globals script for the page tests; a test tool, not installed.
  add_executable(kl-page-globals tests/pages/kl_page_globals.cpp)
  target_link_libraries(kl-page-globals PRIVATE kl_shell nlohmann_json::nlohmann_json)
  target_include_directories(kl-page-globals PRIVATE "${KL_SOURCE_DIR}/src")

  # Writes the bytes of an HTML statement export for the page tests, which open them from the file.
  add_executable(kl-export-html tests/pages/kl_export_html.cpp)
  target_link_libraries(kl-export-html PRIVATE kl_decisions kl_platform kl_base)
  target_include_directories(kl-export-html PRIVATE "${KL_SOURCE_DIR}/src")

  # The pages and scripts in a real engine: Debian's Chromium driven by playwright-core
  # (tests/pages, `npm ci` there first). One ctest per test file.
  find_program(KL_NODE node)
  if(KL_NODE)
    set(kl_page_tests conditioning exports fullscreen globals relay unreachable update)
    foreach(name IN LISTS kl_page_tests)
      add_test(NAME pages.${name}
               COMMAND "${KL_NODE}" --test "${name}.test.mjs"
               WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/pages")
      set_tests_properties(pages.${name} PROPERTIES
        TIMEOUT 180
        LABELS pages
        ENVIRONMENT "KL_PAGE_GLOBALS=$<TARGET_FILE:kl-page-globals>;KL_EXPORT_HTML=$<TARGET_FILE:kl-export-html>;KL_SOURCE_DIR=${KL_SOURCE_DIR};KL_PAGES_OUT=${CMAKE_BINARY_DIR}/pages")
    endforeach()
  else()
    message(WARNING "node not found: the page tests are not registered")
  endif()
endif()
