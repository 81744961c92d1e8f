# Script mode: writes OUT, the configuration IN with its update key replaced by the base64 of the
# minisign public-key file KEY, and its version by VERSION when one is given. For the test
# programs only (and the setup's update-loop programs, which name their version).
file(READ "${IN}" config)
execute_process(COMMAND base64 -w0 "${KEY}" OUTPUT_VARIABLE key RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not encode ${KEY}")
endif()
string(JSON config SET "${config}" plugins updater pubkey "\"${key}\"")
if(VERSION)
  string(JSON config SET "${config}" version "\"${VERSION}\"")
endif()
file(WRITE "${OUT}" "${config}")
