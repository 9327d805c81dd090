# Installs the whole build into a fresh prefix, runs the installed agent and
# web server from it (orvex-agent --version, the sign-in page), then builds and runs the host
# program against it twice: once through find_package(orvex) and once through
# pkg-config (orvex-sdk.pc). Any failed step stops the script with an error.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... [-DLAUNCHER=...]
#       [-DSANITIZE_FLAGS=...] [-DWEB_INSTALL_DIR=... -DWEB_SERVER_CHECK=...] -P install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test.cmake: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(path bin/orvex-agent include/orvex/client.hpp include/orvex/timesync.hpp include/orvex/common/wire.hpp
    ${WEB_INSTALL_DIR}/orvex-web-server ${WEB_INSTALL_DIR}/login.html ${WEB_INSTALL_DIR}/orvex-web-query
    ${WEB_INSTALL_DIR}/orvex-web-control ${WEB_INSTALL_DIR}/orvex-web-device-info ${WEB_INSTALL_DIR}/orvex-web-gnss)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# The installed programs run from the prefix: the agent names its version,
# the web server finds its assets beside itself and serves its sign-in page.
run(${prefix}/bin/orvex-agent --version)
if(NOT last_output MATCHES "[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "orvex-agent --version printed: ${last_output}")
endif()
if(WEB_SERVER_CHECK)
  set(ENV{ORVEX_INSTALL_PREFIX} ${prefix})
  run(${WEB_SERVER_CHECK})
  unset(ENV{ORVEX_INSTALL_PREFIX})
endif()

# Through the CMake package.
set(cmake_args -G Ninja -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
if(LAUNCHER)
  list(APPEND cmake_args -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
if(SANITIZE_FLAGS)
  list(APPEND cmake_args "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/host_program -B ${WORK_DIR}/host-cmake ${cmake_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host-cmake)
run(${WORK_DIR}/host-cmake/host_program)
if(NOT last_output STREQUAL "ok\n")
  message(FATAL_ERROR "host program (CMake package) printed: ${last_output}")
endif()

# Through pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_file ${prefix}/lib*/orvex-sdk.pc ${prefix}/lib*/pkgconfig/orvex-sdk.pc ${prefix}/lib*/*/pkgconfig/orvex-sdk.pc)
if(NOT pc_file)
  message(FATAL_ERROR "orvex-sdk.pc not installed under ${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs orvex-sdk)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san UNIX_COMMAND "${SANITIZE_FLAGS}")
run(${LAUNCHER} ${CXX} -std=c++20 ${san} ${SOURCE_DIR}/tests/install/host_program/host_program.cpp
    -o ${WORK_DIR}/host_program_pc ${pc_flags})
run(${WORK_DIR}/host_program_pc)
if(NOT last_output STREQUAL "ok\n")
  message(FATAL_ERROR "host program (pkg-config) printed: ${last_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
