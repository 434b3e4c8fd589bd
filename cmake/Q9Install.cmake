# Install rules (cmake --install; scripts/package.sh makes a Debian package of
# them). Everything of the suite goes into one program folder, the client's
# folder under the program-files folder; the relay service's unit into the
# system's unit folder, the desktop entries into the applications folder.
# Settings and the shared log are made at run time where they live (the
# machine's settings under /etc/q9, the log in the user's temporary folder).
if(DEFINED ENV{Q9_PROGRAM_FILES} AND "$ENV{Q9_PROGRAM_FILES}" MATCHES "^/")
  set(q9_program_files_default "$ENV{Q9_PROGRAM_FILES}")
else()
  set(q9_program_files_default "/opt")
endif()
set(Q9_PROGRAM_FILES "${q9_program_files_default}" CACHE PATH "The program-files folder of an installation")
# The client looks for its own components in "%PROGRAMFILES%/Q9 VPN".
set(Q9_PROGRAM_FOLDER "${Q9_PROGRAM_FILES}/Q9 VPN" CACHE INTERNAL "The installed suite's program folder")
set(Q9_UNIT_FOLDER "/lib/systemd/system" CACHE PATH "The system's unit folder of an installation")
set(Q9_APPLICATIONS_FOLDER "/usr/share/applications" CACHE PATH "The applications folder of an installation")

set(q9_programs q9qnclientW q9LogViewer q9vpn q9vpnhost Q9FltSrv Solictl q9msirun rundll32)
set(q9_libraries Q9qnAPI q9_msi_install q9_msi_remove q9_msi_occache
    q9_platform_win q9_platform_msg q9_platform_msi q9_platform_webview q9_platform_urlzone
    q9_platform_registry)
set(q9_installed)
foreach(t IN LISTS q9_programs q9_libraries)
  if(TARGET ${t})
    list(APPEND q9_installed ${t})
  endif()
endforeach()
if(NOT q9_installed)
  return()
endif()
# Installed, every module finds the suite's shared layers beside itself.
set_target_properties(${q9_installed} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${q9_installed}
  RUNTIME DESTINATION "${Q9_PROGRAM_FOLDER}" COMPONENT suite
  LIBRARY DESTINATION "${Q9_PROGRAM_FOLDER}" COMPONENT suite)
if(TARGET zrKelphost)
  # The browser-hosted control is installed by the control installer from
  # its cabinet (scripts/package.sh packs this copy) into the browser's
  # control cache, and the program folder holds no copy of it: that copy
  # finds the suite's shared layers in the program folder.
  set_target_properties(zrKelphost PROPERTIES INSTALL_RPATH "$ORIGIN;${Q9_PROGRAM_FOLDER}")
  install(TARGETS zrKelphost LIBRARY DESTINATION control COMPONENT control EXCLUDE_FROM_ALL)
endif()
if(TARGET q9webext)
  # Loaded by WebKit's web process from the folder "q9webext" beside the program.
  install(TARGETS q9webext LIBRARY DESTINATION "${Q9_PROGRAM_FOLDER}/q9webext" COMPONENT suite)
endif()

if(TARGET Q9qnAPI)
  # The installed library is no longer the built one (its search path is
  # rewritten), so it is signed again where it lies, by the signer that
  # Q9_API_SIGNER_CERT and Q9_API_SIGNER_KEY name at install time, else by the
  # build's; that signer's certificate goes beside it as api-signer.pem, for
  # the installation to trust.
  install(CODE "
    set(cert \"\$ENV{Q9_API_SIGNER_CERT}\")
    set(key \"\$ENV{Q9_API_SIGNER_KEY}\")
    if(NOT cert)
      set(cert \"${Q9_API_SIGNER_CERT_IN_USE}\")
      set(key \"${Q9_API_SIGNER_KEY_IN_USE}\")
    endif()
    set(lib \"\$ENV{DESTDIR}${Q9_PROGRAM_FOLDER}/$<TARGET_FILE_NAME:Q9qnAPI>\")
    message(STATUS \"Signing: \${lib}.p7s\")
    execute_process(COMMAND \"${Q9_OPENSSL_PROGRAM}\" cms -sign -binary -md sha256 -in \"\${lib}\" -signer \"\${cert}\"
                            -inkey \"\${key}\" -outform DER -out \"\${lib}.p7s\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"Signing \${lib} failed\")
    endif()
    file(COPY_FILE \"\${cert}\" \"\$ENV{DESTDIR}${Q9_PROGRAM_FOLDER}/api-signer.pem\")
    file(CHMOD \"\${lib}.p7s\" \"\$ENV{DESTDIR}${Q9_PROGRAM_FOLDER}/api-signer.pem\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    " COMPONENT suite)
endif()

if(TARGET Q9FltSrv)
  # The unit of an installation names the installed program, quoted: the
  # program folder's name holds a blank.
  set(Q9FLTSRV_PATH "\"${Q9_PROGRAM_FOLDER}/Q9FltSrv\"")
  set(Q9_DOC_README "/usr/share/doc/q9-suite/README.md")
  configure_file(${CMAKE_SOURCE_DIR}/ZadEzorirPortRedirector/Q9FltSrv/Q9FltSrv.service.in
                 ${CMAKE_BINARY_DIR}/install/Q9FltSrv.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/Q9FltSrv.service DESTINATION "${Q9_UNIT_FOLDER}" COMPONENT suite)
endif()

# The programs on the PATH, as links into the program folder (each finds
# its folder through its own path, not the link's), with their manual pages
# (scripts/package.sh compresses them).
foreach(p q9qnclientW q9LogViewer q9vpn Solictl q9msirun)
  if(TARGET ${p})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
      file(CREATE_LINK \"${Q9_PROGRAM_FOLDER}/${p}\" \"\$ENV{DESTDIR}/usr/bin/${p}\" SYMBOLIC)
      " COMPONENT suite)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/Solictl.1 ${CMAKE_SOURCE_DIR}/packaging/man/q9vpn.1
              ${CMAKE_SOURCE_DIR}/packaging/man/q9qnclientW.1 ${CMAKE_SOURCE_DIR}/packaging/man/q9LogViewer.1
        DESTINATION /usr/share/man/man1 COMPONENT suite)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/q9msirun.8 DESTINATION /usr/share/man/man8 COMPONENT suite)

# The README, which the unit names as its documentation, with the pages it links to.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION /usr/share/doc/q9-suite COMPONENT suite)
file(GLOB q9_doc_pages ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${q9_doc_pages} DESTINATION /usr/share/doc/q9-suite/docs COMPONENT suite)

# Desktop entries of the client and the log viewer.
set(Q9_DESKTOP_CLIENT "\"${Q9_PROGRAM_FOLDER}/q9qnclientW\"")
set(Q9_DESKTOP_LOGVIEWER "\"${Q9_PROGRAM_FOLDER}/q9LogViewer\"")
foreach(entry q9qnclientW q9LogViewer)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${entry}.desktop.in ${CMAKE_BINARY_DIR}/install/${entry}.desktop @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${entry}.desktop DESTINATION "${Q9_APPLICATIONS_FOLDER}" COMPONENT suite)
endforeach()
