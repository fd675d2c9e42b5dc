# Two Debian packages from one build, `cpack -G DEB` in the build directory:
#   velmora-cloud      the window, velmora-cloudcmd, the desktop entry, the
#                      icons and their manual pages;
#   velmora-devserver  the development server and its manual page, and only
#                      what the server needs.
# Which package a file goes to is the install component it was installed
# under (the top-level CMakeLists.txt names the default component of each
# folder). Each package carries its copyright file, its changelog and the
# manual pages, compressed as Debian wants them.

set(velmora_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(velmora_man_dir ${CMAKE_BINARY_DIR}/man)
set(velmora_gzip_script ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake)

# The changelog names the version being packaged first: a new version needs
# its entry before it can be built.
file(STRINGS ${velmora_packaging_dir}/changelog.in velmora_changelog_top LIMIT_COUNT 1)
if(NOT velmora_changelog_top MATCHES "^@PACKAGE@ \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in: its first entry is not version "
    "${PROJECT_VERSION}; add an entry for it")
endif()

# The manual page of velmora-cloudcmd is written by its own build step
# (velmora-cloudcmd-man, into man/ of the build directory); where it has none
# the page carries the program's --help.
if(NOT TARGET velmora-cloudcmd-man)
  add_custom_command(OUTPUT ${velmora_man_dir}/velmora-cloudcmd.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velmora_man_dir}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:velmora-cloudcmd> -DNAME=velmora-cloudcmd
      -DVERSION=${PROJECT_VERSION} "-DSUMMARY=Velmora Cloud desktop client without a window"
      -DOUT=${velmora_man_dir}/velmora-cloudcmd.1
      -P ${PROJECT_SOURCE_DIR}/cmake/help-to-man.cmake
    DEPENDS velmora-cloudcmd ${PROJECT_SOURCE_DIR}/cmake/help-to-man.cmake
    VERBATIM)
  add_custom_target(velmora-cloudcmd-man DEPENDS ${velmora_man_dir}/velmora-cloudcmd.1)
endif()

set(velmora_package_files)
# velmora_package_doc(PACKAGE): its copyright file and changelog.
function(velmora_package_doc package embedded)
  set(dir ${CMAKE_BINARY_DIR}/packaging/${package})
  set(PACKAGE ${package})
  set(EMBEDDED "")
  foreach(part IN LISTS embedded)
    file(READ ${velmora_packaging_dir}/${part} text)
    string(APPEND EMBEDDED "${text}")
  endforeach()
  configure_file(${velmora_packaging_dir}/copyright.in ${dir}/copyright @ONLY)
  configure_file(${velmora_packaging_dir}/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DIN=${dir}/changelog -DOUT=${dir}/changelog.gz
      -P ${velmora_gzip_script}
    DEPENDS ${dir}/changelog ${velmora_gzip_script} VERBATIM)
  install(FILES ${dir}/copyright ${dir}/changelog.gz DESTINATION share/doc/${package}
    COMPONENT ${package})
  set(velmora_package_files ${velmora_package_files} ${dir}/changelog.gz PARENT_SCOPE)
endfunction()

# velmora_manual_page(PACKAGE PAGE SOURCE): SOURCE (a page with @VERSION@, or
# a generated one) installed as man1/PAGE.gz.
function(velmora_manual_page package page source)
  set(out ${velmora_man_dir}/${page}.gz)
  string(FIND "${source}" "${velmora_man_dir}/" generated)
  if(generated EQUAL 0)
    set(page_file ${source})
  else()
    set(VERSION ${PROJECT_VERSION})
    set(page_file ${velmora_man_dir}/${page})
    configure_file(${source} ${page_file} @ONLY)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${page_file} -DOUT=${out} -P ${velmora_gzip_script}
    DEPENDS ${page_file} ${velmora_gzip_script} VERBATIM)
  install(FILES ${out} DESTINATION share/man/man1 COMPONENT ${package})
  set(velmora_package_files ${velmora_package_files} ${out} PARENT_SCOPE)
endfunction()

velmora_package_doc(velmora-cloud embedded-icons.in)
velmora_package_doc(velmora-devserver "")
velmora_manual_page(velmora-cloud velmora-cloud.1 ${velmora_packaging_dir}/man/velmora-cloud.1)
velmora_manual_page(velmora-cloud velmora-cloudcmd.1 ${velmora_man_dir}/velmora-cloudcmd.1)
velmora_manual_page(velmora-devserver velmora-devserver.1
  ${velmora_packaging_dir}/man/velmora-devserver.1)
add_custom_target(velmora_package_files ALL DEPENDS ${velmora_package_files})
add_dependencies(velmora_package_files velmora-cloudcmd-man)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora-cloud velmora-devserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The summary is each package's first line of its description (none common
# to both: CPack would put it before each).
set(CPACK_DEBIAN_VELMORA-CLOUD_PACKAGE_NAME velmora-cloud)
set(CPACK_DEBIAN_VELMORA-CLOUD_DESCRIPTION "Velmora Cloud desktop client
Keeps a local folder in two-way sync with a company's Velmora Cloud server,
browses and shares the server's files and opens them for editing under a
server lock that colleagues see.

This package holds the window (velmora-cloud) and the same client without a
window for scripts (velmora-cloudcmd).")
# QML modules, platform plugins and Qt's catalogs are loaded at run time: the
# libraries' dependencies do not name them. Qt's own file and folder pickers
# (a desktop without native ones) need the folder list model; the platform
# themes give the native pickers of GNOME-like desktops and of the desktop portal.
set(CPACK_DEBIAN_VELMORA-CLOUD_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, qml6-module-qt-labs-folderlistmodel, qml6-module-qtqml-workerscript, qml6-module-qtquick-shapes, qt6-qpa-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_VELMORA-CLOUD_PACKAGE_RECOMMENDS "fonts-inter, gnome-keyring, xdg-utils, qt6-gtk-platformtheme, qt6-xdgdesktopportal-platformtheme")
set(CPACK_DEBIAN_VELMORA-CLOUD_PACKAGE_SUGGESTS "velmora-devserver")

set(CPACK_DEBIAN_VELMORA-DEVSERVER_PACKAGE_NAME velmora-devserver)
set(CPACK_DEBIAN_VELMORA-DEVSERVER_DESCRIPTION "Velmora Cloud development server
A complete Velmora Cloud server for development, demonstrations and tests: the
REST API, channel authorisation, a Pusher-protocol realtime server, an SQLite
database and a content-addressed store of the files, with a seeded demo
company. It listens on loopback unless told otherwise.")
# The database's driver is a plugin of Qt's.
set(CPACK_DEBIAN_VELMORA-DEVSERVER_PACKAGE_DEPENDS "libqt6sql6-sqlite")

# The programs' global offset table read-only once they are loaded, as
# Debian's hardening asks (relro is the toolchain's default here).
foreach(program velmora-cloud velmora-cloudcmd velmora-devserver)
  target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
endforeach()
