# Script mode: writes OUT, the configuration IN with the web engine's inspector switched on, as a
# build configured with -DKL_DEVTOOLS=ON has it. For the test programs only.
file(READ "${IN}" config)
string(JSON config SET "${config}" developer_tools true)
file(WRITE "${OUT}" "${config}")
