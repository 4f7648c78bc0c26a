# Writes a C++ source that holds the page archive: every file given, in order, as a byte array.
# Run as: cmake -DOUTPUT=<file.cpp> -DINPUT_DIR=<dir> -DNAMES=a,b,c -P embed_pages.cmake
string(REPLACE "," ";" NAMES "${NAMES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS NAMES)
  file(READ "${INPUT_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing 0 keeps the array non-empty for an empty file; it is not part of the file.
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated at build time from the files of frontend/; do not edit.\n")
string(APPEND source "#include \"pages/page_archive.h\"\n\nnamespace vornell::pages {\nnamespace {\n\n")
string(APPEND source "${arrays}\nconst PageFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND source "std::span<const PageFile> page_archive() { return kFiles; }\n\n}  // namespace vornell::pages\n")

# Rewrite only on change, so an unchanged archive does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
