# Run while installing, not while configuring: the files whose place or text names the install tree are
# placed from the prefix that the install is given (cmake --install BUILD --prefix P), so that an install
# writes only under P (under DESTDIR/P with DESTDIR). CPack installs with the packages' prefix, /usr.
#
# The one exception is GNUInstallDirs' own: with the prefix /usr, configuration goes to /etc, as Debian's
# policy asks; with any other prefix it goes to PREFIX/etc.

# Writes a file or link that the install made itself into the install manifest, as file(INSTALL) does.
function(tarnholt_installed path)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  message(STATUS "Installing: $ENV{DESTDIR}${path}")
endfunction()

# The client's font is a link to the system's: relative where the font lies under the prefix (so that it
# holds in a staging or chroot tree too), absolute elsewhere.
function(tarnholt_install_font_link font resources)
  set(fonts "${CMAKE_INSTALL_PREFIX}/${resources}/fonts")
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${font}" NORMALIZE font_under_prefix)
  if(font_under_prefix)
    file(RELATIVE_PATH target "${fonts}" "${font}")
  else()
    set(target "${font}")
  endif()
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${fonts}")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${fonts}/mono.ttf" SYMBOLIC)
  tarnholt_installed("${fonts}/mono.ttf")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# The server's systemd unit, which names the binary and the defaults file, and the defaults file itself.
function(tarnholt_install_server_files source bindir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(CMAKE_INSTALL_FULL_SYSCONFDIR "/etc")
  else()
    set(CMAKE_INSTALL_FULL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${bindir}")
  set(units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  configure_file("${source}/tarnholt-server.service" "$ENV{DESTDIR}${units}/tarnholt-server.service" @ONLY)
  tarnholt_installed("${units}/tarnholt-server.service")
  set(defaults "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")
  configure_file("${source}/tarnholt-server.default" "$ENV{DESTDIR}${defaults}/tarnholt-server" COPYONLY)
  tarnholt_installed("${defaults}/tarnholt-server")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
