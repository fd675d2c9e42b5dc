# Run by `cmake --install` (and so by cpack) on Windows: puts next to the two
# programs what they load at run time. Qt's own DLLs, plugins (platform, TLS,
# styles) and the QML modules the views import come from windeployqt; the other
# libraries' DLLs (QCoro, QtKeychain, Boost.JSON, OpenSSL, libcurl and theirs)
# are found by following the programs' imports through the directories the
# build found them in. Set by the top-level CMakeLists.txt: VELMORA_WINDEPLOYQT,
# VELMORA_WINDEPLOYQT_ARGS, VELMORA_QML_DIR, VELMORA_DLL_DIRS.
set(bin "${CMAKE_INSTALL_PREFIX}/bin")
set(programs "${bin}/velmora-cloud.exe" "${bin}/velmora-cloudcmd.exe")

if(NOT VELMORA_WINDEPLOYQT)
  message(FATAL_ERROR "windeployqt was not found: configure with -DVELMORA_WINDEPLOYQT=PATH")
endif()
execute_process(COMMAND "${VELMORA_WINDEPLOYQT}" ${VELMORA_WINDEPLOYQT_ARGS}
    --qmldir "${VELMORA_QML_DIR}" "${bin}/velmora-cloud.exe"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${VELMORA_WINDEPLOYQT}" ${VELMORA_WINDEPLOYQT_ARGS}
    "${bin}/velmora-cloudcmd.exe"
  COMMAND_ERROR_IS_FATAL ANY)

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${programs}
  DIRECTORIES ${VELMORA_DLL_DIRS}
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR missing
  # The system's own DLLs stay the system's.
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
  POST_EXCLUDE_REGEXES "[/\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\]" "[/\\\\][Ww][Ii][Nn][Dd][Oo][Ww][Ss][/\\\\]")
if(missing)
  message(FATAL_ERROR "DLLs the programs import were not found: ${missing}\n"
    "add their directory to CMAKE_PREFIX_PATH (its bin/ is searched) and configure again")
endif()
file(INSTALL ${found} DESTINATION "${bin}")
