# Run by `cmake --install` (and cpack): writes the user unit with the install prefix
# of this run, which may differ from the one the build was configured with.
set(QUELLMIR_BINARY "${CMAKE_INSTALL_PREFIX}/${QUELLMIR_BINDIR}/quellmir")
set(QUELLMIR_DATADIR "${CMAKE_INSTALL_PREFIX}/${QUELLMIR_SHAREDIR}")
configure_file("${QUELLMIR_UNIT_TEMPLATE}" "${QUELLMIR_UNIT_OUT}/quellmir.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${QUELLMIR_UNIT_OUT}/quellmir.service")
