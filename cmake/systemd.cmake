# The systemd units that keep the compiled database current:
# servdb-rebuild.path watches the services file and starts
# servdb-rebuild.service, which runs the installed
# `servdb build --quiet --until-current`, and servdb-rebuild-check.service
# after it, the same once the path unit watches again.
# Installed disabled. Included from the top CMakeLists.txt after
# install.cmake (GNUInstallDirs).

# Empty: <prefix>/lib/systemd/system, on systemd's search path for the
# prefixes /usr and /usr/local. It follows the prefix, given later or at
# install time (`cmake --install --prefix`), as the other files do.
set(SERVDB_SYSTEMD_UNITDIR "" CACHE STRING
    "Folder of the installed systemd units (empty: <prefix>/lib/systemd/system)")
if(SERVDB_SYSTEMD_UNITDIR)
  set(servdb_unitdir "${SERVDB_SYSTEMD_UNITDIR}")
else()
  set(servdb_unitdir lib/systemd/system)
endif()

set(servdb_unit_binary "${CMAKE_INSTALL_FULL_BINDIR}/servdb")
get_filename_component(servdb_unit_dbdir "${SERVDB_DATABASE_PATH}" DIRECTORY)

string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24
  25 26 27 28 29 30 31 127 servdb_control_bytes)

# A path as a unit file takes it: absolute, nothing that would split or
# quote it, and '%' (a specifier) doubled; EXEC also doubles '$', for an
# Exec line.
function(servdb_unit_path out path)
  cmake_parse_arguments(arg "EXEC" "" "" ${ARGN})
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "systemd units: '${path}' is not an absolute path; "
      "give an absolute one, or -DSERVDB_SYSTEMD=OFF")
  endif()
  if(path MATCHES "[ \"'\\\\;${servdb_control_bytes}]")
    message(FATAL_ERROR "systemd units: '${path}' holds white space, a quote, "
      "a backslash or a semicolon, which a unit file cannot name plainly; "
      "choose another path, or -DSERVDB_SYSTEMD=OFF")
  endif()
  string(REPLACE "%" "%%" path "${path}")
  if(arg_EXEC)
    string(REPLACE "$" "$$" path "${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# True when one of the paths the service uses lies in one of the folders.
function(servdb_unit_uses out)
  set(hit FALSE)
  foreach(folder IN LISTS ARGN)
    foreach(path "${servdb_unit_binary}" "${SERVDB_SERVICES_PATH}"
                 "${SERVDB_DATABASE_PATH}")
      cmake_path(IS_PREFIX folder "${path}" NORMALIZE inside)
      if(inside)
        set(hit TRUE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${hit} PARENT_SCOPE)
endfunction()

servdb_unit_path(servdb_unit_services "${SERVDB_SERVICES_PATH}")
servdb_unit_path(servdb_unit_database "${SERVDB_DATABASE_PATH}")
servdb_unit_path(servdb_unit_exec "${servdb_unit_binary}" EXEC)

# `servdb build` makes a missing database folder, which the read-only file
# system of the sandbox would refuse: under /var/lib systemd makes it
# (StateDirectory=, mode 0755) and opens it for writing; elsewhere a step
# outside the sandbox makes it first, and ReadWritePaths= opens it.
cmake_path(SET servdb_unit_dbdir NORMALIZE "${servdb_unit_dbdir}")
string(REGEX REPLACE "/$" "" servdb_unit_dbdir "${servdb_unit_dbdir}")
if(servdb_unit_dbdir MATCHES "^/var/lib/(.+)$")
  servdb_unit_path(state "/${CMAKE_MATCH_1}")
  string(SUBSTRING "${state}" 1 -1 state)
  set(servdb_unit_folder "StateDirectory=${state}")
else()
  servdb_unit_path(dir "${servdb_unit_dbdir}")
  servdb_unit_path(exec_dir "${servdb_unit_dbdir}" EXEC)
  set(servdb_unit_folder "ExecStartPre=+/bin/mkdir -p -m 0755 ${exec_dir}\n\
ReadWritePaths=-${dir}")
endif()

# The sandbox: the whole file system read-only but the database's folder,
# and nothing the build never needs. A protection that would hide one of
# the service's own paths (a prefix in /home or /tmp) is left out.
set(sandbox "ProtectSystem=strict")
servdb_unit_uses(home /home /root /run/user)
if(NOT home)
  string(APPEND sandbox "\nProtectHome=yes")
endif()
servdb_unit_uses(tmp /tmp /var/tmp)
if(NOT tmp)
  string(APPEND sandbox "\nPrivateTmp=yes")
endif()
servdb_unit_uses(dev /dev)
if(NOT dev)
  string(APPEND sandbox "\nPrivateDevices=yes")
endif()
# The build reads one file and writes one folder, as root with no
# capability (the folder is root's), and needs no privilege, device, kernel
# interface, socket or other process: `systemd-analyze security` rates the
# unit "SAFE". The file is 0644 whatever the umask (servdb build sets it).
string(APPEND sandbox [[

PrivateNetwork=yes
IPAddressDeny=any
RestrictAddressFamilies=none
PrivateUsers=yes
PrivateIPC=yes
PrivateMounts=yes
NoNewPrivileges=yes
CapabilityBoundingSet=
RestrictSUIDSGID=yes
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
KeyringMode=private
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
UMask=0077]])
set(servdb_unit_sandbox "${sandbox}")

set(servdb_units_dir ${PROJECT_BINARY_DIR}/systemd)
# Where systemd looks for system units (systemd.unit(5), "Unit File Load
# Path"); units installed elsewhere are never found. Judged at configure
# time for the configured prefix, and again at install time, which may be
# given another (`cmake --install --prefix`); DESTDIR does not count.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/servdb_unitdir_check.cmake
  CONTENT [==[
cmake_policy(VERSION 3.25)
set(search_path /etc/systemd/system /run/systemd/system
  /usr/local/lib/systemd/system /usr/lib/systemd/system /lib/systemd/system)
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE prefix)
cmake_path(ABSOLUTE_PATH servdb_unitdir BASE_DIRECTORY "${prefix}" NORMALIZE
  OUTPUT_VARIABLE dir)
string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
if(NOT dir IN_LIST search_path)
  message(WARNING "systemd does not look for units in '${dir}', where "
    "servdb-rebuild.path and the services it starts are installed: "
    "systemctl will not find them. Configure with "
    "-DSERVDB_SYSTEMD_UNITDIR=/usr/lib/systemd/system (or another folder "
    "of its search path, such as /etc/systemd/system), or leave them out "
    "with -DSERVDB_SYSTEMD=OFF.")
endif()
]==] @ONLY)
set(servdb_unitdir_check "
set(servdb_unitdir [[${servdb_unitdir}]])
include([[${PROJECT_BINARY_DIR}/servdb_unitdir_check.cmake]])")
cmake_language(EVAL CODE "${servdb_unitdir_check}")
install(CODE "${servdb_unitdir_check}")

foreach(unit servdb-rebuild.path servdb-rebuild.service
    servdb-rebuild-check.service)
  configure_file(${PROJECT_SOURCE_DIR}/systemd/${unit}.in
    ${servdb_units_dir}/${unit} @ONLY)
  install(FILES ${servdb_units_dir}/${unit} DESTINATION "${servdb_unitdir}")
endforeach()
