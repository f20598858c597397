# Writes a C++ source that holds files as byte arrays, so the program carries
# them without reading anything at run time.
#   cmake -DOUTPUT=out.cpp -DBASE=dir -DFILES="a;b/c" [-DNAMESPACE=app_lib::xml]
#         [-DFUNCTION=embedded_files] -P embed_files.cmake
# Each file is named by its path relative to BASE; FUNCTION, in NAMESPACE,
# answers the table of xml::EmbeddedFile.
if(NOT NAMESPACE)
  set(NAMESPACE app_lib::xml)
endif()
if(NOT FUNCTION)
  set(FUNCTION embedded_files)
endif()
set(body "// Generated at build time by cmake/embed_files.cmake; do not edit.\n")
string(APPEND body "#include \"xml/embedded_files.hpp\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A terminating zero beyond the size, for readers that look for one.
  string(APPEND body "const char file_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND rows "    {\"${name}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\nconst app_lib::xml::EmbeddedFile files[] = {\n${rows}};\n\n} // namespace\n\n")
string(APPEND body "std::span<const app_lib::xml::EmbeddedFile> ${FUNCTION}() { return files; }\n\n")
string(APPEND body "} // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
