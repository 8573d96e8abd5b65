# cmake -DOUTPUT=<file> -DDIR=<directory> [-DORDER=<module.vn> -DABSENT=<file>]
#       -P ListPrimitives.cmake
# Writes the names of the primitives that the C++ sources of DIR define (lines starting
# "VORN_PRIM value vorn_...("), one per line: in byte-wise order, or with ORDER in the order in
# which that core-language module declares them with (extern ...), and then ABSENT receives
# the names the module declares that DIR does not define.
cmake_policy(SET CMP0057 NEW)
file(GLOB sources ${DIR}/*.cpp)
set(names)
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^VORN_PRIM value vorn_[A-Za-z0-9_]+\\(")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^VORN_PRIM value (vorn_[A-Za-z0-9_]+)\\(.*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)

# Writes the list to the file, leaving an unchanged file untouched.
function(write_names file)
  list(JOIN ARGN "\n" text)
  if(ARGN)
    string(APPEND text "\n")
  endif()
  file(WRITE ${file}.tmp "${text}")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.tmp)
endfunction()

if(ORDER)
  # (extern name ARITY "prim" ...) or (extern name (-> type ...) "prim" ...), on one line.
  set(declaration "^\\(extern [^ ]+ ([0-9]+|\\(.*\\)) \"(vorn_[A-Za-z0-9_]+)\".*")
  file(STRINGS ${ORDER} lines REGEX "${declaration}")
  set(present)
  set(absent)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${declaration}" "\\2" name "${line}")
    if(name IN_LIST names)
      list(APPEND present ${name})
    else()
      list(APPEND absent ${name})
    endif()
  endforeach()
  # A primitive declared again (at another type) keeps the place of its first declaration.
  list(REMOVE_DUPLICATES present)
  write_names(${OUTPUT} ${present})
  write_names(${ABSENT} ${absent})
else()
  list(SORT names COMPARE STRING)
  write_names(${OUTPUT} ${names})
endif()
