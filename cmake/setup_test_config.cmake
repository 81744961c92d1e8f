# Script mode: writes OUT, the configuration IN with the update key replaced by the base64 of the
# minisign public-key file KEY and the version by VERSION. For the setup's update-loop tests only.
file(READ "${IN}" config)
execute_process(COMMAND base64 -w0 "${KEY}" OUTPUT_VARIABLE key RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not encode ${KEY}")
endif()
string(JSON config SET "${config}" plugins updater pubkey "\"${key}\"")
string(JSON config SET "${config}" version "\"${VERSION}\"")
file(WRITE "${OUT}" "${config}")
