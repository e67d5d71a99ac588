# Installs BUILD_DIR into a fresh prefix below WORK_DIR, builds the consumer
# through ROUTE (find_package or pkg_config) and runs it.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

if(ROUTE STREQUAL "find_package")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/project -B ${WORK_DIR}/build -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  set(consumer ${WORK_DIR}/build/consumer)
else()
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config not found (Debian package pkg-config)")
  endif()
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags mervok_sdk)
  separate_arguments(cflags UNIX_COMMAND "${run_output}")
  run(${PKG_CONFIG} --libs mervok_sdk)
  separate_arguments(libs UNIX_COMMAND "${run_output}")
  # pkg-config writes a space in a path as "\ ": read its answer as a shell would, as the flags are.
  run(${PKG_CONFIG} --variable=libdir mervok_sdk)
  separate_arguments(libdir UNIX_COMMAND "${run_output}")
  set(consumer ${WORK_DIR}/consumer)
  # -Xlinker passes the directory whole, where -Wl, would split it at a comma.
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${cflags} ${SOURCE_DIR}/consumer.c -o ${consumer}
      ${libs} -Xlinker -rpath -Xlinker ${libdir})
endif()
run(${consumer})
message(STATUS "${run_output}")
