# Compiling a source folder into the program as a `vaziror_ururu::embedded::EmbeddedEntry` tree.
#
# kestrovin_embed_tree(<target> ROOT <folder> FUNCTION <qualified name> INCLUDE <header>)
#
# adds to <target> a generated source that defines `const EmbeddedEntry& <qualified name>()`, declared
# by <header>, over every file under <folder>. The folder is globbed at configure time with
# CONFIGURE_DEPENDS, so adding or removing a file reconfigures, and the generated source depends on
# every file, so editing one regenerates it. Nothing is read from the folder at run time.
#
# The same file is the generator: the build runs it with `cmake -P` (script mode), which writes the
# source. Bytes are written as hex escapes, so any file content (quotes, backslashes, NUL, bytes that
# are not UTF-8) survives unchanged; checks on the content belong to the code that reads the tree.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KESTROVIN_EMBED_TREE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  function(kestrovin_embed_tree target)
    cmake_parse_arguments(ARG "" "ROOT;FUNCTION;INCLUDE" "" ${ARGN})
    if(NOT ARG_ROOT OR NOT ARG_FUNCTION OR NOT ARG_INCLUDE)
      message(FATAL_ERROR "kestrovin_embed_tree(${target}) needs ROOT, FUNCTION and INCLUDE")
    endif()
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${ARG_ROOT}/*")
    string(MAKE_C_IDENTIFIER "${ARG_FUNCTION}" stem)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} "-DROOT=${ARG_ROOT}" "-DOUTPUT=${output}" "-DFUNCTION=${ARG_FUNCTION}"
              "-DINCLUDE=${ARG_INCLUDE}" -P "${KESTROVIN_EMBED_TREE_SCRIPT}"
      DEPENDS ${files} "${KESTROVIN_EMBED_TREE_SCRIPT}"
      COMMENT "Embedding ${ARG_ROOT}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
    # Its data sits in an anonymous namespace under short names; a unity build would merge it with
    # the target's other sources.
    set_source_files_properties("${output}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  return()
endif()

# Script mode: ROOT, OUTPUT, FUNCTION and INCLUDE come in as -D definitions.
foreach(required ROOT OUTPUT FUNCTION INCLUDE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_tree.cmake: -D${required}=... is missing")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

# Every folder that holds a file, with each of its parents; "" is the root.
set(folders "")
foreach(file IN LISTS files)
  get_filename_component(parent "${file}" DIRECTORY)
  while(NOT parent STREQUAL "")
    list(APPEND folders "${parent}")
    get_filename_component(parent "${parent}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders)

# Paths become string literals and identifiers' comments: keep them to plain characters.
foreach(file IN LISTS files)
  if(NOT file MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "embed_tree.cmake: `${file}` under ${ROOT} has a character outside A-Z a-z 0-9 . _ / -")
  endif()
endforeach()

set(escaped_byte "\\\\x[0-9a-f][0-9a-f]")
string(REPEAT "${escaped_byte}" 32 line_of_bytes)
set(body "")
set(file_index 0)
foreach(file IN LISTS files)
  file(READ "${ROOT}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # 32 bytes to a line keeps the generated source readable in a compiler's message.
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "// ${file}\nconstexpr char kFile${file_index}[] =\n    \"${escaped}\";\n")
  set(file_var_${file} "kFile${file_index}")
  set(file_size_${file} "${byte_count}")
  math(EXPR file_index "${file_index} + 1")
endforeach()

# Folders from the deepest up, so each folder's array follows the arrays of its sub-folders.
set(by_depth "")
foreach(folder IN LISTS folders)
  string(REGEX MATCHALL "/" slashes "${folder}")
  list(LENGTH slashes depth)
  math(EXPR key "1000 - ${depth}")
  list(APPEND by_depth "${key}|${folder}")
endforeach()
list(SORT by_depth)

set(folder_index 0)
macro(emit_folder folder variable)
  # The folder's direct children, files and folders together, sorted by name.
  set(children "")
  foreach(candidate IN LISTS files folders)
    get_filename_component(candidate_parent "${candidate}" DIRECTORY)
    if(candidate_parent STREQUAL "${folder}" AND NOT candidate STREQUAL "")
      list(APPEND children "${candidate}")
    endif()
  endforeach()
  list(SORT children)
  list(LENGTH children child_count)
  string(APPEND body "constexpr EmbeddedEntry ${variable}[] = {\n")
  foreach(child IN LISTS children)
    if(DEFINED file_var_${child})
      string(APPEND body "    {EmbeddedEntryKind::File, \"${child}\", {${file_var_${child}}, ${file_size_${child}}}, nullptr, 0},\n")
    else()
      string(APPEND body "    {EmbeddedEntryKind::Folder, \"${child}\", {}, ${folder_var_${child}}, ${folder_count_${child}}},\n")
    endif()
  endforeach()
  string(APPEND body "};\n")
  set(folder_var_${folder} "${variable}")
  set(folder_count_${folder} "${child_count}")
endmacro()

foreach(keyed IN LISTS by_depth)
  string(REGEX REPLACE "^[0-9]+\\|" "" folder "${keyed}")
  emit_folder("${folder}" "kFolder${folder_index}")
  math(EXPR folder_index "${folder_index} + 1")
endforeach()
list(LENGTH files file_count)
if(file_count EQUAL 0)
  set(root_entries "nullptr")
  set(root_count 0)
else()
  emit_folder("" "kRoot")
  set(root_entries "kRoot")
  set(root_count "${folder_count_}")
endif()

string(REGEX MATCH "^(.*)::([^:]+)$" matched "${FUNCTION}")
set(function_namespace "${CMAKE_MATCH_1}")
set(function_name "${CMAKE_MATCH_2}")

file(WRITE "${OUTPUT}" "// Generated by cmake/embed_tree.cmake from the files under its ROOT folder; do not edit.
#include \"${INCLUDE}\"

namespace {

using vaziror_ururu::embedded::EmbeddedEntry;
using vaziror_ururu::embedded::EmbeddedEntryKind;

${body}
constexpr EmbeddedEntry kTree {EmbeddedEntryKind::Folder, \"\", {}, ${root_entries}, ${root_count}};

} // namespace

namespace ${function_namespace} {

const vaziror_ururu::embedded::EmbeddedEntry& ${function_name}()
{
    return kTree;
}

} // namespace ${function_namespace}
")
