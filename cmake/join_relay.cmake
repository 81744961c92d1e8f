# Script mode: writes OUT, the bridge's relay (RELAY, src/platform/bridge_relay.js) with one
# backend's transport (TRANSPORT) in place of its marker line. One relay for every host; each
# backend brings only how a call travels.
file(READ "${RELAY}" relay)
file(READ "${TRANSPORT}" transport)
string(FIND "${relay}" "  // __KL_TRANSPORT__\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${RELAY} has no transport marker")
endif()
string(REPLACE "  // __KL_TRANSPORT__\n" "${transport}" joined "${relay}")
file(WRITE "${OUT}" "${joined}")
