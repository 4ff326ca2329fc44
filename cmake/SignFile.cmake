# Runs at build time: signs FILE in place with Authenticode (osslsigncode, SHA-256). PKCS12 holds
# the key and certificate, PASSWORD_FILE its password (optional); TIMESTAMP_URL, when set, adds an
# RFC 3161 counter-signature; without one the signing time is SIGNING_TIME, the commit's time, so
# that a signed build is reproducible too.
set(command "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -h sha256 -n "Morvane helper service")
if(PASSWORD_FILE)
  list(APPEND command -readpass "${PASSWORD_FILE}")
endif()
if(TIMESTAMP_URL)
  list(APPEND command -ts "${TIMESTAMP_URL}")
else()
  list(APPEND command -time "${SIGNING_TIME}")
endif()
set(signed "${FILE}.signing")
file(REMOVE "${signed}")
execute_process(COMMAND ${command} -in "${FILE}" -out "${signed}" RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "osslsigncode could not sign ${FILE} (${result})")
endif()
file(RENAME "${signed}" "${FILE}")
