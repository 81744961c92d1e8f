# Script mode: writes OUT, the configuration IN with its update key replaced by the base64 of the
# minisign public-key file KEY. For the test programs only.
file(READ "${IN}" config)
execute_process(COMMAND base64 -w0 "${KEY}" OUTPUT_VARIABLE key RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not encode ${KEY}")
endif()
string(JSON config SET "${config}" plugins updater pubkey "\"${key}\"")
file(WRITE "${OUT}" "${config}")
