# Runs at build time: OUTPUT is INPUT without its debug information, which goes to OUTPUT.debug
# beside it, named by a gnu debuglink (a debugger given the directory finds it); then OUTPUT is
# signed when OSSLSIGNCODE is set.
get_filename_component(dir "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME)
file(MAKE_DIRECTORY "${dir}")
# objcopy stamps the PE headers it writes with this time instead of the clock's.
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
file(REMOVE "${OUTPUT}" "${OUTPUT}.debug")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${INPUT}" "${name}.debug"
  WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
# The link holds the name and a CRC of the debug file; from the directory, so only the name.
execute_process(COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${name}.debug" "${INPUT}" "${name}"
  WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
if(OSSLSIGNCODE)
  set(FILE "${OUTPUT}")
  include("${CMAKE_CURRENT_LIST_DIR}/SignFile.cmake")
endif()
