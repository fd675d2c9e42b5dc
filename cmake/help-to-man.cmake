# cmake -DPROGRAM=EXE -DNAME=NAME -DVERSION=V -DSUMMARY=TEXT -DOUT=FILE.1 -P help-to-man.cmake
# A manual page that carries the program's own --help verbatim, until the
# program writes its page itself.
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help: exit ${rc}")
endif()
# troff: a backslash is written \e, and a line that starts with a dot or an
# apostrophe would be read as a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER "${NAME}" title)
file(WRITE "${OUT}" ".TH ${title} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${SUMMARY}
.SH SYNOPSIS
.B ${NAME}
.RI [ options ]
.I command
.RI [ arguments ]
.SH DESCRIPTION
.nf
${help}
.fi
.SH SEE ALSO
.BR velmora-cloud (1),
.BR velmora-devserver (1)
")
