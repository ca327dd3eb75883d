# Where the CUPS scheduler looks for drivers, and the install rules that put
# the backend, the filter, the PPDs and the manual pages there.
#
# The scheduler only runs backends and filters from its own ServerBin and
# finds PPDs under its DataDir, whatever CMAKE_INSTALL_PREFIX says, so those
# directories come from the installed libcups (cups-config). Override them
# with -DQV_CUPS_SERVERBIN=... / -DQV_CUPS_DATADIR=... (absolute, or relative
# to the prefix) when building for another system; DESTDIR works as usual.
# QV_PPD_DIR moves only the PPDs (the Debian package puts them in
# /usr/share/ppd/qvback, which cups-driverd lists as well).

find_program(QV_CUPS_CONFIG cups-config)

function(qv_cups_dir out flag fallback)
  set(dir "")
  if(QV_CUPS_CONFIG)
    execute_process(COMMAND ${QV_CUPS_CONFIG} ${flag}
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(dir "")
    endif()
  endif()
  if(dir STREQUAL "")
    set(dir ${fallback})
    message(STATUS "cups-config ${flag} unavailable; using ${fallback}")
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# Debian and the CUPS sources both use lib/cups, not the multiarch libdir.
qv_cups_dir(qv_serverbin --serverbin lib/cups)
qv_cups_dir(qv_datadir --datadir ${CMAKE_INSTALL_DATADIR}/cups)
set(QV_CUPS_SERVERBIN ${qv_serverbin} CACHE STRING "CUPS ServerBin (backend/ and filter/ below it)")
set(QV_CUPS_DATADIR ${qv_datadir} CACHE STRING "CUPS DataDir (PPDs go to model/ below it)")
set(QV_PPD_DIR ${QV_CUPS_DATADIR}/model/qvback CACHE STRING "Directory of the installed PPDs")

# The backend must run as root to open USB printers (usbfs device nodes are
# root's) and to detach the kernel's printer driver. The scheduler runs a
# backend as root only when it is not executable by others and writable by
# nobody but its owner, hence 0744, as the stock usb backend.
install(TARGETS qvback RUNTIME DESTINATION ${QV_CUPS_SERVERBIN}/backend
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ WORLD_READ)
# The brand follows the name the program is started under: the second brand
# is the same program under the name jnback (and the URI scheme jnback://).
install(CODE "
  set(dir \"\$ENV{DESTDIR}\")
  if(IS_ABSOLUTE \"${QV_CUPS_SERVERBIN}\")
    string(APPEND dir \"${QV_CUPS_SERVERBIN}/backend\")
  else()
    string(APPEND dir \"\${CMAKE_INSTALL_PREFIX}/${QV_CUPS_SERVERBIN}/backend\")
  endif()
  message(STATUS \"Installing: \${dir}/jnback -> qvback\")
  file(CREATE_LINK qvback \"\${dir}/jnback\" SYMBOLIC)
")

# Filters run as the scheduler's unprivileged user.
install(TARGETS pstoqvp RUNTIME DESTINATION ${QV_CUPS_SERVERBIN}/filter
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES ${PROJECT_SOURCE_DIR}/man/qvback.8 ${PROJECT_SOURCE_DIR}/man/pstoqvp.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
