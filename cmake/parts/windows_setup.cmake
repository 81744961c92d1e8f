# The Windows setup program, kestia-lumetra-{version}-setup.exe: packaging/windows/setup.nsi made
# with makensis (Debian's nsis) from the program, the engine SDK's WebView2Loader.dll, the program's
# icon and kl-setup-fetch.exe (the runtime bootstrapper's download, over the system's HTTP client).
# Included from cmake/parts/windows.cmake; built with the rest when makensis and ImageMagick are
# there, and installed at the top of the install prefix.
#
# The bootstrapper's address is fixed when the build is configured: the setup reads no
# environment, registry or file for it. The tests build setups of their own from the same inputs
# (setup/inputs.json), with a loopback address.

set(KL_WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703" CACHE STRING
    "The https address from which the setup downloads the WebView2 runtime's bootstrapper")
if(NOT KL_WEBVIEW2_BOOTSTRAPPER_URL MATCHES "^https://[^\"$ ]+$")
  message(FATAL_ERROR "KL_WEBVIEW2_BOOTSTRAPPER_URL must be an https address without quotes, "
                      "dollar signs or spaces: ${KL_WEBVIEW2_BOOTSTRAPPER_URL}")
endif()

# Downloads the runtime's bootstrapper for the setup; never installed.
add_executable(kl-setup-fetch packaging/windows/fetch_runtime.cpp)
target_link_libraries(kl-setup-fetch PRIVATE kl_platform kl_base)
target_include_directories(kl-setup-fetch PRIVATE "${KL_SOURCE_DIR}/src")
target_link_options(kl-setup-fetch PRIVATE -municode)

# The engine SDK's x64 loader (KL_WEBVIEW2_LOADER, cmake/parts/windows.cmake).
set(kl_setup_loader "${KL_WEBVIEW2_LOADER}")

find_program(KL_MAKENSIS makensis)
if(NOT KL_MAKENSIS OR NOT KL_CONVERT OR NOT EXISTS "${kl_setup_loader}")
  message(STATUS "The setup program is not built: it needs makensis (nsis), ImageMagick's convert "
                 "and the engine SDK's x64 WebView2Loader.dll (scripts/build-windows-deps.sh)")
  return()
endif()

# The program's version, and the same as four numbers for the version resource.
string(JSON kl_setup_version GET "${kl_config}" version)
if(NOT kl_setup_version MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "the version ${kl_setup_version} has no major.minor.patch")
endif()
set(kl_setup_version_quad "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")

set(kl_setup "${CMAKE_BINARY_DIR}/kestia-lumetra-${kl_setup_version}-setup.exe")
set(kl_setup_script "${KL_SOURCE_DIR}/packaging/windows/setup.nsi")
# Every input of the script, as makensis is given them; the tests read them from this file.
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/setup/inputs.json" CONTENT "{
  \"makensis\": \"${KL_MAKENSIS}\",
  \"script\": \"${kl_setup_script}\",
  \"defines\": {
    \"VERSION\": \"${kl_setup_version}\",
    \"VERSION_QUAD\": \"${kl_setup_version_quad}\",
    \"PROGRAM\": \"$<TARGET_FILE:kestia-lumetra>\",
    \"LOADER\": \"${kl_setup_loader}\",
    \"ICON\": \"${kl_icon}\",
    \"FETCH\": \"$<TARGET_FILE:kl-setup-fetch>\",
    \"BOOTSTRAPPER_URL\": \"${KL_WEBVIEW2_BOOTSTRAPPER_URL}\",
    \"OUTPUT\": \"${kl_setup}\"
  }
}
")
add_custom_command(
  OUTPUT "${kl_setup}"
  COMMAND "${KL_MAKENSIS}" -V2 -NOCD "-DVERSION=${kl_setup_version}"
          "-DVERSION_QUAD=${kl_setup_version_quad}" "-DPROGRAM=$<TARGET_FILE:kestia-lumetra>"
          "-DLOADER=${kl_setup_loader}" "-DICON=${kl_icon}" "-DFETCH=$<TARGET_FILE:kl-setup-fetch>"
          "-DBOOTSTRAPPER_URL=${KL_WEBVIEW2_BOOTSTRAPPER_URL}" "-DOUTPUT=${kl_setup}"
          "${kl_setup_script}"
  DEPENDS kestia-lumetra kl-setup-fetch "${kl_setup_script}" "${kl_icon}" "${kl_setup_loader}"
  COMMENT "Making the setup program kestia-lumetra-${kl_setup_version}-setup.exe"
  VERBATIM)
add_custom_target(kl_setup ALL DEPENDS "${kl_setup}")
install(PROGRAMS "${kl_setup}" DESTINATION . COMPONENT setup)

# The setup's tests (tests/e2e/windows/test_setup.py, run by scripts/test-windows.sh): a stand-in
# that records how it was run, installed in the program's place and served as the bootstrapper.
if(KL_TESTS)
  add_executable(setup_stand_in tests/e2e/windows/setup_stand_in.cpp)
  target_link_options(setup_stand_in PRIVATE -municode)
endif()

# The update loop's programs: the shipped program linked with a configuration whose update key is
# one made for the tests when this tree is built (its secret half in setup-test/key/, none kept in
# the source tree), once at the program's version and once at the next patch version. Never
# installed or packaged; the tests install them with the test loader in the engine's place.
find_program(KL_MINISIGN minisign)
if(KL_TESTS AND KL_MINISIGN)
  set(kl_setup_test "${CMAKE_BINARY_DIR}/setup-test")
  add_custom_command(
    OUTPUT "${kl_setup_test}/key/update.pub" "${kl_setup_test}/key/update.key"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${kl_setup_test}/key"
    COMMAND ${KL_MINISIGN} -G -W -f -p "${kl_setup_test}/key/update.pub"
            -s "${kl_setup_test}/key/update.key" > /dev/null
    VERBATIM)
  math(EXPR kl_next_patch "${CMAKE_MATCH_3} + 1")
  set(kl_setup_next_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${kl_next_patch}")
  foreach(pair "kestia-lumetra-testkey=${kl_setup_version}"
               "kestia-lumetra-testkey-next=${kl_setup_next_version}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 program)
    list(GET pair 1 version)
    set(folder "${kl_setup_test}/${program}")
    add_custom_command(
      OUTPUT "${folder}/config.json"
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/generated/config.json
              -DKEY=${kl_setup_test}/key/update.pub -DVERSION=${version}
              -DOUT=${folder}/config.json -P "${KL_SOURCE_DIR}/cmake/test_key_config.cmake"
      DEPENDS "${kl_setup_test}/key/update.pub" "${CMAKE_BINARY_DIR}/generated/config.json"
              "${KL_SOURCE_DIR}/cmake/test_key_config.cmake"
      VERBATIM)
    add_custom_command(
      OUTPUT "${folder}/config_json.cpp"
      COMMAND ${CMAKE_COMMAND} -DIN=${folder}/config.json -DOUT=${folder}/config_json.cpp
              -DSYMBOL=config_json -P "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
      DEPENDS "${folder}/config.json" "${KL_SOURCE_DIR}/cmake/embed_file.cmake"
      VERBATIM)
    add_executable(${program} $<TARGET_OBJECTS:kl_main> "${folder}/config_json.cpp"
                              "${CMAKE_BINARY_DIR}/generated/program.rc" ${kl_icon_resource})
    set_target_properties(${program} PROPERTIES KL_OWN_CONFIG ON)
    target_link_libraries(${program} PRIVATE kl_shell kl_decisions kl_platform kl_base)
    target_link_options(${program} PRIVATE -municode -mwindows)
  endforeach()
endif()
