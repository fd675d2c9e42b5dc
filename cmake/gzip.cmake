# cmake -DIN=FILE -DOUT=FILE.gz -P gzip.cmake: the file compressed as Debian
# wants its documentation, at most compression and without the file's name
# and time, so that the same input always gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip ${IN}: ${rc}")
endif()
