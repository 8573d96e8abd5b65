# Building runtime executables.

# vorn_add_runtime_image(NAME PRIMITIVE_LIST [SOURCES...])
# A runtime executable whose built-in primitive table lists the primitives named in the file
# PRIMITIVE_LIST (one per line), in that order. SOURCES are extra objects that define primitives
# of the program's own.
function(vorn_add_runtime_image name primitive_list)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_primitives.cpp)
  add_custom_command(
    OUTPUT ${table}
    COMMAND ${VORN_TOOLS_DIR}/vornprimtable ${primitive_list} ${table}
    DEPENDS ${primitive_list} $<$<NOT:$<BOOL:${VORN_WIN32}>>:vornprimtable>
    COMMENT "Generating the primitive table of ${name}")
  add_executable(${name} ${PROJECT_SOURCE_DIR}/runtime/main.cpp ${table} ${ARGN})
  target_link_libraries(${name} PRIVATE vorn_runtime)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  if(VORN_WIN32)
    target_link_options(${name} PRIVATE -municode)
  endif()
endfunction()
