# Building runtime executables. Both trees use the host tree's tools from VORN_TOOLS_DIR.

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

# vorn_add_bytecode_executable(NAME SOURCES file.vas... [PRIMITIVES file.cpp...]
#                              [LIBRARIES list.txt...])
# A custom-runtime executable NAME (NAME.exe on Windows) in the current binary directory: the
# program linked from the assembly SOURCES (in link order), appended to a runtime whose
# built-in primitive table is exactly the program's PRIM list. PRIMITIVES are the C++ sources
# of the program's own primitives (each declared in the assembly with .primitive); LIBRARIES
# are the primitive lists (one name per line) of the libraries the program uses. The target
# NAME builds the executable; its path is the target property VORN_EXECUTABLE.
function(vorn_add_bytecode_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PRIMITIVES;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "vorn_add_bytecode_executable(${name}): no SOURCES")
  endif()
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM arg_LIBRARIES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(program ${dir}/program)
  set(prims ${dir}/primitives.txt)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}${CMAKE_EXECUTABLE_SUFFIX})
  set(library_options)
  foreach(list IN LISTS arg_LIBRARIES)
    list(APPEND library_options --lib-prims ${list})
  endforeach()

  # The program and its PRIM list, from which the runtime's table is generated.
  add_custom_command(
    OUTPUT ${program} ${prims}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VORN_TOOLS_DIR}/vornas --runtime-prims ${VORN_PRIMITIVE_LIST} ${library_options}
            --prims-out ${prims} -o ${program} ${arg_SOURCES}
    DEPENDS ${arg_SOURCES} ${arg_LIBRARIES} ${VORN_PRIMITIVE_LIST} vorn_primitive_list
            $<$<NOT:$<BOOL:${VORN_WIN32}>>:vornas>
    COMMENT "Assembling and linking the program of ${name}"
    VERBATIM)
  vorn_add_runtime_image(${name}_runtime ${prims} ${arg_PRIMITIVES})

  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${VORN_TOOLS_DIR}/vornappend $<TARGET_FILE:${name}_runtime> ${program} ${exe}
    DEPENDS ${name}_runtime ${program} $<$<NOT:$<BOOL:${VORN_WIN32}>>:vornappend>
    COMMENT "Appending the program to ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  set_target_properties(${name} PROPERTIES VORN_EXECUTABLE ${exe})
endfunction()
