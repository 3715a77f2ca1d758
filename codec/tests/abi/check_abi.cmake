# The ABI of libwavelet.so against the committed list (abi.txt): the exported
# symbols with their version nodes, and the sizes of the public records.  A
# change here is a change for every program built against the library: add
# symbols in a new version node, grow records only at their end, and update
# the list in the same commit.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(found "")
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  # "address type name@@version"; code and data only.
  if(line MATCHES "^[0-9a-fA-F]* +[TDBRVW] +([^ ]+)$")
    list(APPEND found "symbol ${CMAKE_MATCH_1}")
  endif()
endforeach()
execute_process(COMMAND ${LAYOUT} OUTPUT_VARIABLE sizes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LAYOUT} failed")
endif()
string(REPLACE "\n" ";" sizes "${sizes}")
list(APPEND found ${sizes})
list(FILTER found EXCLUDE REGEX "^$")
list(SORT found)

file(STRINGS ${LIST} expected REGEX "^[a-z]")
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  string(REPLACE ";" "\n  " extra "${extra}")
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "the ABI differs from ${LIST}\n in the list only:\n  ${missing}\n in the library only:\n  ${extra}")
endif()
list(LENGTH found n)
message(STATUS "ABI as listed (${n} entries)")
