# Building runtime executables. Both trees use the host tree's tools from VORN_TOOLS_DIR; so do
# the programs scripts/vornbuild builds (cmake/program), from a Windows tree's libraries. What a
# tool makes depends on the tool: its target in the host tree, its file in a Windows tree.

# vorn_names_root(VAR): the directory programs name their sources from, which holds the
# standard library as stdlib/: VORN_NAMES_ROOT when set (scripts/vornbuild sets it), else the
# source root.
function(vorn_names_root var)
  if(VORN_NAMES_ROOT)
    set(${var} ${VORN_NAMES_ROOT} PARENT_SCOPE)
  else()
    set(${var} ${VORN_ROOT} PARENT_SCOPE)
  endif()
endfunction()

# vorn_add_runtime_image(NAME PRIMITIVE_LIST [SOURCES...])
# A runtime executable whose built-in primitive table lists the primitives named in the file
# PRIMITIVE_LIST (one per line), in that order. SOURCES are extra objects that define primitives
# of the program's own.
function(vorn_add_runtime_image name primitive_list)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_primitives.cpp)
  add_custom_command(
    OUTPUT ${table}
    COMMAND ${VORN_TOOLS_DIR}/vornprimtable ${primitive_list} ${table}
    DEPENDS ${primitive_list}
            $<IF:$<BOOL:${VORN_WIN32}>,${VORN_TOOLS_DIR}/vornprimtable,vornprimtable>
    COMMENT "Generating the primitive table of ${name}")
  add_executable(${name} ${VORN_ROOT}/runtime/main.cpp ${table} ${ARGN})
  target_link_libraries(${name} PRIVATE vorn_runtime)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  if(VORN_WIN32)
    target_link_options(${name} PRIVATE -municode)
  endif()
endfunction()

# vorn_add_bytecode_executable(NAME SOURCES file.vas... | file.vn... [PRIMITIVES file.cpp...]
#                              [LIBRARIES list.txt...] [ABSENT list.txt] [LINK target...]
#                              [DEPENDS target...])
# A custom-runtime executable NAME (NAME.exe on Windows) in the current binary directory: the
# program linked from the SOURCES (in link order), appended to a runtime whose built-in
# primitive table is exactly the program's PRIM list. Assembly sources are linked by vornas;
# core-language sources are compiled by vornc with the standard library (stdlib/). PRIMITIVES
# are the C++ sources of the program's own primitives; LIBRARIES are the primitive lists (one
# name per line) of the libraries the program uses, ABSENT the list of those a library declares
# but does not provide yet (vornc's --absent-prims), LINK the libraries' targets, and DEPENDS
# the targets that make the lists. The target NAME builds the executable; its path is the
# target property VORN_EXECUTABLE.
function(vorn_add_bytecode_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ABSENT" "SOURCES;PRIMITIVES;LIBRARIES;LINK;DEPENDS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "vorn_add_bytecode_executable(${name}): no SOURCES")
  endif()
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM arg_LIBRARIES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  # The program records its sources' names (in DATA and DBUG): the tool runs in the names' root
  # and is given them relative to it, so that no path of the build machine is recorded.
  vorn_names_root(names_root)
  set(named_sources)
  foreach(source IN LISTS arg_SOURCES)
    file(RELATIVE_PATH named ${names_root} ${source})
    list(APPEND named_sources ${named})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(program ${dir}/program)
  set(prims ${dir}/primitives.txt)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}${CMAKE_EXECUTABLE_SUFFIX})
  set(library_options)
  foreach(list IN LISTS arg_LIBRARIES)
    list(APPEND library_options --lib-prims ${list})
  endforeach()
  list(GET arg_SOURCES 0 first)
  if(first MATCHES "\\.vn$")
    file(GLOB stdlib_sources ${names_root}/stdlib/*.vn ${names_root}/stdlib/modules.txt)
    set(tool vornc/vornc)
    set(tool_target vornc)
    set(tool_options --stdlib stdlib)
    if(arg_ABSENT)
      list(APPEND tool_options --absent-prims ${arg_ABSENT})
    endif()
  else()
    set(stdlib_sources)
    set(tool vornas)
    set(tool_target vornas)
    set(tool_options)
  endif()

  # The program and its PRIM list, from which the runtime's table is generated.
  add_custom_command(
    OUTPUT ${program} ${prims}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VORN_TOOLS_DIR}/${tool} ${tool_options} --runtime-prims ${VORN_PRIMITIVE_LIST}
            ${library_options} --prims-out ${prims} -o ${program} ${named_sources}
    DEPENDS ${arg_SOURCES} ${stdlib_sources} ${arg_LIBRARIES} ${arg_ABSENT} ${arg_DEPENDS}
            ${VORN_PRIMITIVE_LIST} $<TARGET_NAME_IF_EXISTS:vorn_primitive_list>
            $<IF:$<BOOL:${VORN_WIN32}>,${VORN_TOOLS_DIR}/${tool},${tool_target}>
    WORKING_DIRECTORY ${names_root}
    COMMENT "Linking the program of ${name}"
    VERBATIM)
  vorn_add_runtime_image(${name}_runtime ${prims} ${arg_PRIMITIVES})
  if(arg_LINK)
    target_link_libraries(${name}_runtime PRIVATE ${arg_LINK})
  endif()

  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${VORN_TOOLS_DIR}/vornappend $<TARGET_FILE:${name}_runtime> ${program} ${exe}
    DEPENDS ${name}_runtime ${program}
            $<IF:$<BOOL:${VORN_WIN32}>,${VORN_TOOLS_DIR}/vornappend,vornappend>
    COMMENT "Appending the program to ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  set_target_properties(${name} PROPERTIES VORN_EXECUTABLE ${exe})
endfunction()

# vorn_add_unix_executable(NAME SOURCES file.vn... [PRIMITIVES file.cpp...]) (Windows tree)
# A custom-runtime executable of core-language modules that use the Unix library: the
# library's bytecode side (stdlib/unix.vn) is linked before the SOURCES, and its primitives
# into the runtime.
function(vorn_add_unix_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PRIMITIVES")
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  vorn_names_root(names_root)
  vorn_add_bytecode_executable(${name}
    SOURCES ${names_root}/stdlib/unix.vn ${arg_SOURCES}
    PRIMITIVES ${arg_PRIMITIVES}
    LIBRARIES ${VORN_UNIX_PRIMITIVE_LIST}
    ABSENT ${VORN_UNIX_ABSENT_LIST}
    LINK vorn_unix
    DEPENDS $<TARGET_NAME_IF_EXISTS:vorn_unix_primitive_list>)
endfunction()
