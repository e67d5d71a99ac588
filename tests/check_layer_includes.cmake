# Run by the layer_includes_* tests: with the include directories one layer's
# library compiles with, a header of that layer and of each layer below it is
# found, and none of a layer above it (one tried per directory).
# Inputs: COMPILER, STANDARD (the compiler's C++ standard option), INCLUDES and
# LAYERS (lists joined by "|", LAYERS from the bottom up), IMPLICIT (the
# compiler's own directories, joined likewise), LAYER, SOURCE_DIR (the src/
# tree) and WORK_DIR.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" layers "${LAYERS}")
string(REPLACE "|" ";" implicit "${IMPLICIT}")
# As in the build, the compiler's own directories are not passed again:
# -I/usr/include would break libstdc++'s #include_next.
if(implicit)
  list(REMOVE_ITEM includes ${implicit})
endif()
list(TRANSFORM includes PREPEND "-I")
list(FIND layers "${LAYER}" own)
if(own EQUAL -1 OR NOT includes)
  message(FATAL_ERROR "layer ${LAYER} or its include directories are unknown")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# preprocess(HEADER): runs the preprocessor on a file that includes HEADER;
# sets `found` and, when the header was not found, `missing`.
function(preprocess header)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(probe "${WORK_DIR}/${name}.cpp")
  file(WRITE "${probe}" "#include \"${header}\"\n")
  execute_process(COMMAND "${COMPILER}" ${STANDARD} ${includes} -E -o /dev/null "${probe}"
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  string(FIND "${errors}" "${header}: No such file" gnu_missing)
  string(FIND "${errors}" "'${header}' file not found" clang_missing)
  set(found "${result}" PARENT_SCOPE)
  if(NOT gnu_missing EQUAL -1 OR NOT clang_missing EQUAL -1)
    set(missing TRUE PARENT_SCOPE)
  else()
    set(missing FALSE PARENT_SCOPE)
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

set(index 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${layer}/*.h")
  list(SORT headers)
  if(NOT headers)
    list(APPEND failures "no headers under ${SOURCE_DIR}/${layer}")
  elseif(index LESS_EQUAL own)
    # One header per visible layer shows its include root is there.
    list(GET headers 0 header)
    preprocess("${header}")
    if(NOT found EQUAL 0)
      list(APPEND failures "${header} is below or in ${LAYER} but does not preprocess:\n${errors}")
    endif()
  else()
    # One header per directory of a layer above: none may be found.
    set(directories "")
    foreach(header IN LISTS headers)
      get_filename_component(directory "${header}" DIRECTORY)
      if(directory IN_LIST directories)
        continue()
      endif()
      list(APPEND directories "${directory}")
      preprocess("${header}")
      if(found EQUAL 0 OR NOT missing)
        list(APPEND failures "${header} is above ${LAYER} but was found (or failed otherwise):\n${errors}")
      endif()
    endforeach()
  endif()
  math(EXPR index "${index} + 1")
endforeach()

# A path that climbs out of the including file's directory would pass the wall.
file(GLOB_RECURSE sources "${SOURCE_DIR}/${LAYER}/*.h" "${SOURCE_DIR}/${LAYER}/*.cpp")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][.][.]/")
  if(climbing)
    list(APPEND failures "${source} includes by a relative path: ${climbing}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
