# Install layout and Debian packages. Included once from the top-level CMakeLists.txt, after
# every target is defined.
#
# `cmake --install` puts the programs, man pages, completions, schema and documentation under
# the prefix, and the unit and the configuration file where systemd and the daemon look for
# them. `cpack -G DEB` makes two packages from one build: vorrel (daemon, unit, conffile, man
# page, schema) and vorrelctl (client, completion, man page).

include(GNUInstallDirs)

# Builders who publish packages set their own address here.
set(VORREL_PACKAGE_MAINTAINER "vorrel developers <vorrel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
# A Debian version must start with a digit; a tag such as v1.2.0 becomes 1.2.0.
string(REGEX REPLACE "^v" "" VORREL_PACKAGE_VERSION "${VORREL_VERSION}")
if(NOT VORREL_PACKAGE_VERSION MATCHES "^[0-9]")
  set(VORREL_PACKAGE_VERSION "0.0~dev")
endif()

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# Debian wants man pages and changelogs compressed without a time stamp (gzip -n).
function(vorrel_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9nc '${source}' > '${output}'"
    DEPENDS ${source}
    VERBATIM)
endfunction()

configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)
vorrel_gzip_file(${pkg_out}/changelog ${pkg_out}/changelog.gz)
vorrel_gzip_file(${PROJECT_SOURCE_DIR}/man/vorrel.8 ${pkg_out}/vorrel.8.gz)
vorrel_gzip_file(${PROJECT_SOURCE_DIR}/man/vorrelctl.1 ${pkg_out}/vorrelctl.1.gz)
set(gz_outputs ${pkg_out}/changelog.gz ${pkg_out}/vorrel.8.gz ${pkg_out}/vorrelctl.1.gz)
add_custom_target(vorrel_package_files ALL DEPENDS ${gz_outputs})

# The operator's part of the README: the introduction, "Installing" and "Running it".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Quick start" intro_end)
string(FIND "${readme}" "\n## Installing" ops_begin)
string(FIND "${readme}" "\n## Building by hand" ops_end)
string(SUBSTRING "${readme}" 0 ${intro_end} readme_intro)
if(ops_begin GREATER 0 AND ops_end GREATER ops_begin)
  math(EXPR ops_length "${ops_end} - ${ops_begin}")
  string(SUBSTRING "${readme}" ${ops_begin} ${ops_length} readme_ops)
else()
  set(readme_ops "")
endif()
file(WRITE ${pkg_out}/README.md "${readme_intro}\n${readme_ops}")

# Resolve every symbol at start and make the relocations read-only afterwards (hardening that
# Debian's own builds apply).
target_link_options(vorrel PRIVATE LINKER:-z,relro LINKER:-z,now)
target_link_options(vorrelctl PRIVATE LINKER:-z,relro LINKER:-z,now)

# The daemon's package.
install(TARGETS vorrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vorrel)
install(FILES ${pkg_src}/vorrel.service DESTINATION lib/systemd/system COMPONENT vorrel)
# Absolute: the daemon reads /etc/vorrel/config.toml whatever the prefix.
install(FILES ${pkg_src}/config.toml DESTINATION /etc/vorrel COMPONENT vorrel)
install(FILES ${pkg_out}/vorrel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT vorrel)
install(FILES ${pkg_src}/bash-completion/vorrel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT vorrel)
# The schemas for peers written by others; agent.proto imports "vorrel/vorrel.proto", which
# resolves beside it with the data folder as the import path (protoc -I /usr/share).
install(FILES ${PROJECT_SOURCE_DIR}/proto/vorrel/vorrel.proto
              ${PROJECT_SOURCE_DIR}/proto/vorrel/agent.proto
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vorrel COMPONENT vorrel)
install(FILES ${pkg_out}/README.md ${pkg_src}/copyright ${pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT vorrel)
# The wire protocol, for writers of peers, beside the schema.
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT vorrel)

# The client's package.
install(TARGETS vorrelctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vorrelctl)
install(FILES ${pkg_out}/vorrelctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT vorrelctl)
install(FILES ${pkg_src}/bash-completion/vorrelctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT vorrelctl)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorrelctl COMPONENT vorrelctl)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorrel)
set(CPACK_PACKAGE_VENDOR "vorrel developers")
set(CPACK_PACKAGE_VERSION ${VORREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_COMPONENTS_ALL vorrel vorrelctl)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_VORREL_PACKAGE_NAME vorrel)
set(CPACK_DEBIAN_VORREL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_VORREL_DESCRIPTION
    "fleet agent: runs programs and controls services for remote peers\n\
vorrel runs on every server of a fleet. A remote peer connects to it over\n\
TCP with mutual TLS 1.3 and, in a small RPC protocol carrying Protocol\n\
Buffers records, asks it to run a program (no shell) and return its output,\n\
or to start, stop, restart or query a systemd service.\n\
.\n\
This package holds the daemon, its systemd unit, its configuration file\n\
and the schema that peers generate their clients from. The service starts\n\
once certificates exist in /etc/vorrel/tls (see vorrelctl pki).")
set(CPACK_DEBIAN_VORREL_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm
    ${pkg_src}/debian/conffiles)
set(CPACK_DEBIAN_VORREL_PACKAGE_SUGGESTS vorrelctl)

set(CPACK_DEBIAN_VORRELCTL_PACKAGE_NAME vorrelctl)
set(CPACK_DEBIAN_VORRELCTL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_VORRELCTL_DESCRIPTION
    "client and certificate tool for the vorrel fleet agent\n\
vorrelctl talks to vorrel daemons over mutual TLS 1.3: it checks that they\n\
answer, runs programs and controls systemd services on one machine or many\n\
at once.\n\
.\n\
Its pki commands make a CA, daemon and client certificates, and check a\n\
certificate's names, usages and remaining lifetime.")

include(CPack)
