# Finds the known-answer vector files (NIST AES-GCM, RFC 8032 Ed25519) of the
# installed cryptography_vectors Python package: python3 on the PATH may be
# another interpreter than the one the distribution's package belongs to, so
# the system's is asked too.
set(MERVOK_VECTORS_DIR "" CACHE PATH "Directory of the cryptography_vectors package (found through python3 when empty)")
if(NOT MERVOK_VECTORS_DIR)
  find_program(MERVOK_PYTHON3 python3)
  foreach(python IN ITEMS ${MERVOK_PYTHON3} /usr/bin/python3)
    execute_process(
      COMMAND ${python} -c "import cryptography_vectors, os; print(os.path.dirname(cryptography_vectors.__file__), end='')"
      OUTPUT_VARIABLE vectors_dir RESULT_VARIABLE vectors_rc ERROR_QUIET)
    if(vectors_rc EQUAL 0 AND IS_DIRECTORY "${vectors_dir}")
      set(MERVOK_VECTORS_DIR "${vectors_dir}" CACHE PATH "Directory of the cryptography_vectors package" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT IS_DIRECTORY "${MERVOK_VECTORS_DIR}/ciphers/AES/GCM")
  message(FATAL_ERROR "The tests need the known-answer vectors of the Python package cryptography_vectors "
                      "(Debian: python3-cryptography-vectors; scripts/install-deps installs it). "
                      "Set MERVOK_VECTORS_DIR to its directory, or build without tests (-DMERVOK_BUILD_TESTS=OFF).")
endif()
