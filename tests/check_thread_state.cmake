# The library reaches its thread-local state without __tls_get_addr: in a
# library loaded with dlopen, that call allocates on a thread's first access
# and ends the process when it cannot, so a thread's first call could not fail
# cleanly for want of memory.
execute_process(COMMAND nm -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
if(nm_out MATCHES "__tls_get_addr")
  message(FATAL_ERROR "${LIBRARY} reaches thread-local storage through __tls_get_addr: "
                      "give its thread_local variables the initial-exec model")
endif()
message(STATUS "no dynamic thread-local storage in ${LIBRARY}")
