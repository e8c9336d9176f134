# Turns the RAM-loader manifest and the images it names into a C++ source
# that defines the built-in library table.
#   cmake -DMANIFEST=<manifest.txt> -DIMAGES=<dir> [-DSIGNED_IMAGES=<dir>] -DOUT=<file.cc> -P embed.cmake
# An image of the same name in SIGNED_IMAGES (the build's signed copies)
# replaces the one in IMAGES.
cmake_minimum_required(VERSION 3.21)
file(STRINGS "${MANIFEST}" lines)
set(version "")
set(rows "")
set(arrays "")
set(count 0)
set(image_index 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 first)
  if(first STREQUAL "version")
    list(GET fields 1 version)
    continue()
  endif()
  list(LENGTH fields n)
  if(NOT n EQUAL 11)
    message(FATAL_ERROR "${MANIFEST}: row needs 11 fields: ${line}")
  endif()
  list(GET fields 0 hwid)
  list(GET fields 1 qualifier)
  list(GET fields 2 type)
  list(GET fields 3 transport)
  list(GET fields 4 image)
  list(GET fields 5 ram_start)
  list(GET fields 6 ram_end)
  list(GET fields 7 ram2_start)
  list(GET fields 8 ram2_end)
  list(GET fields 9 class_word)
  list(GET fields 10 mask)
  if(image STREQUAL "-")
    set(pointer "nullptr")
    set(size "0")
  else()
    set(path "${IMAGES}/${image}")
    if(DEFINED SIGNED_IMAGES AND EXISTS "${SIGNED_IMAGES}/${image}")
      set(path "${SIGNED_IMAGES}/${image}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${MANIFEST}: image ${image} not found")
    endif()
    # One array per distinct file; rows naming the same file share it.
    string(MAKE_C_IDENTIFIER "${image}" ident)
    if(NOT DEFINED seen_${ident})
      set(seen_${ident} 1)
      file(READ "${path}" hex HEX)
      string(LENGTH "${hex}" hexlen)
      math(EXPR bytes "${hexlen} / 2")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
      string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
      string(APPEND arrays "const uint8_t k_${ident}[${bytes}] = {\n    ${body}\n};\n")
      set(size_${ident} ${bytes})
    endif()
    set(pointer "k_${ident}")
    set(size "${size_${ident}}")
  endif()
  string(APPEND rows "    {${hwid}, ${qualifier}, ${type}, ${transport}, ${pointer}, ${size}, ${ram_start}, ${ram_end}, ${ram2_start}, ${ram2_end}, ${class_word}, ${mask}},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(version STREQUAL "")
  message(FATAL_ERROR "${MANIFEST}: no version line")
endif()
if(count EQUAL 0)
  set(rows "    {0, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0},\n")
endif()
set(content "// Generated from data/ramimages/manifest.txt by embed.cmake. Do not edit.
#include \"data/ram_image_library.h\"

namespace VTX_PXK {
namespace {

${arrays}
HardwareStruct kRows[] = {
${rows}};

}  // namespace

uint32_t GetRamImageLibraryVersion() { return ${version}u; }
uint32_t GetRamImageLibraryRowCount() { return ${count}u; }
HardwareStruct* GetRamImageLibrary() { return kRows; }

}  // namespace VTX_PXK
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
