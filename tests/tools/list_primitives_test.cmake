# cmake -DSCRIPT=<ListPrimitives.cmake> -DWORK=<directory> -P list_primitives_test.cmake
# The order of a module's primitives as ListPrimitives.cmake reads it: externs declared by
# arity and by type (whose parentheses and spaces may hold anything), on one line or wrapped over
# several, a commented one and one inside a string or after a quote character ignored, one
# declared again at another type listed once, in its first place, and a declared primitive that
# no source defines listed as absent.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/prims.cpp
  "VORN_PRIM value vorn_one(value x) {\nVORN_PRIM value vorn_two(value x) {\n"
  "VORN_PRIM value vorn_three(value x) {\nVORN_PRIM value vorn_four(value x) {\n"
  "VORN_PRIM value vorn_five(value x) {\n")
file(WRITE ${WORK}/order.vn
  "(extern three (-> (list int) (* int string) unit) \"vorn_three\")\n"
  "(extern missing 1 \"vorn_missing\")\n"
  "; (extern two 1 \"vorn_two\")\n"
  "(extern one 2 \"vorn_one\" own)\n"
  "(let s \"a\n(extern two 1 \\\"vorn_two\\\") ; [x\")\n"
  "(\n  extern\n four ; a wrapped one\n  (-> int\n      [int])\n  \"vorn_four\")\n"
  "(let quote #\\\")\n(extern five\n  2 \"vorn_five\")\n"
  "(extern two (-> int 'a) \"vorn_two\")\n"
  "(extern three_again (-> string unit) \"vorn_three\")\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${WORK}/present -DABSENT=${WORK}/absent
                        -DDIR=${WORK}/src -DORDER=${WORK}/order.vn -P ${SCRIPT}
                RESULT_VARIABLE status)
file(READ ${WORK}/present present)
file(READ ${WORK}/absent absent)
if(NOT status EQUAL 0 OR NOT present STREQUAL "vorn_three\nvorn_one\nvorn_four\nvorn_five\nvorn_two\n" OR
   NOT absent STREQUAL "vorn_missing\n")
  message(FATAL_ERROR "status ${status}, present:\n${present}absent:\n${absent}")
endif()
