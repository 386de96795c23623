# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install` puts where, and the Debian package CPack builds from
# it (`cpack -G DEB` in the build tree). Both programs go to sbin: they need
# root. The service runs nfqctl with the rules in /etc/nfqfilter/.
#
# The default prefix is /usr, the package's: then the unit, the binaries and
# /etc/nfqfilter are where the package puts them, and `cpack` can run in any
# build tree. Give CMAKE_INSTALL_PREFIX for another place (/usr/local, say:
# the configuration then goes to /usr/local/etc/nfqfilter).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(NFQ_SBIN ${CMAKE_INSTALL_FULL_SBINDIR})
set(NFQ_ETC ${CMAKE_INSTALL_FULL_SYSCONFDIR}/nfqfilter)
set(NFQ_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/nfqfilter)
# Where systemd looks for units shipped by packages (/usr/lib on Debian 12).
set(NFQ_UNIT_DIR lib/systemd/system)

install(TARGETS nfqfilter nfqctl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

configure_file(packaging/nfqfilter.service.in nfqfilter.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nfqfilter.service DESTINATION ${NFQ_UNIT_DIR})
install(FILES packaging/rules.conf DESTINATION ${NFQ_ETC})
install(FILES packaging/nfqfilter.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME nfqfilter)

# Man pages are installed gzipped, as Debian's policy asks (-n: no name or
# time in the header, so that a rebuild gives the same bytes).
set(NFQ_MAN_PAGES)
foreach(page nfqctl.8 nfqfilter.8 nfqfilter-rules.5)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(man/${page}.in man/${page} @ONLY)
  add_custom_command(OUTPUT man/${page}.gz
                     COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND NFQ_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${NFQ_MAN_PAGES})

install(FILES README.md LICENSE packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples FILES_MATCHING PATTERN "*.rules")

# The Debian package: runtime libraries found by dpkg-shlibdeps from the
# binaries (libhyperscan5, libtins4.0, libmnl0, libpcap0.8, libnetfilter-queue1,
# prometheus-cpp, ...), plus the iptables programs nfqctl runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nfqfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A role address: the project has no list of its own yet.
set(CPACK_PACKAGE_CONTACT "nfqfilter maintainers <maintainers@nfqfilter.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inline NFQUEUE payload filter (Hyperscan) and its controller nfqctl")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Cuts TCP connections and drops UDP datagrams whose payload matches Hyperscan\n rules, inline on netfilter queues. nfqctl runs it with a rule file, installs\n the iptables chains and reports blocks; a systemd unit runs nfqctl.")
configure_file(packaging/conffiles.in ${PROJECT_BINARY_DIR}/debian/conffiles @ONLY)
foreach(script postinst prerm postrm)
  configure_file(packaging/${script} ${PROJECT_BINARY_DIR}/debian/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles ${PROJECT_BINARY_DIR}/debian/postinst
    ${PROJECT_BINARY_DIR}/debian/prerm ${PROJECT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
