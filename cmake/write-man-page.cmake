# Writes the manual page that PROGRAM prints with --man to OUTPUT (run by the
# build after the program is linked). Written beside it first: an interrupted
# build never leaves half a page.
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${PROGRAM}" --man
  OUTPUT_FILE "${OUTPUT}.part" ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "${PROGRAM} --man failed (${status}): ${error}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
