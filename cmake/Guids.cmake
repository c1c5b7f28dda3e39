# The GUID table, uefi/guids.json, is the one place each GUID is written. At configure time it
# becomes two headers in the build tree, found as "uefi/guids.h" and "uefi/guid_names.h" through
# BOARD_GENERATED_INCLUDE_DIR (on every target's include path, the images' included):
#   uefi/guids.h       inline constexpr EFI_GUID <constant> for each entry (firmware and host);
#   uefi/guid_names.h  uefi::kGuidNames[], each constant with its PI name (host code only).
# tools/fwpack reads the same JSON for the dependency expressions and the volume's layout.
set(BOARD_GUID_TABLE ${PROJECT_SOURCE_DIR}/firmware/uefi/guids.json)
set(BOARD_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${BOARD_GUID_TABLE})

function(board_guid_headers)
  file(READ ${BOARD_GUID_TABLE} table)
  string(JSON count ERROR_VARIABLE error LENGTH "${table}" guids)
  if(error)
    message(FATAL_ERROR "uefi/guids.json: ${error}")
  endif()
  set(note "// Written by the build from uefi/guids.json (cmake/Guids.cmake); change that file.\n")
  set(constants "${note}#pragma once\n\n#include <stdint.h>\n\n#include \"uefi/base.h\"\n\n")
  string(APPEND constants "namespace uefi {\n\n")
  set(names "${note}#pragma once\n\n#include \"uefi/guids.h\"\n\nnamespace uefi {\n\n")
  string(APPEND names "struct GuidName {\n  const EFI_GUID* Guid;\n  const char* Name;\n};\n")
  string(APPEND names "inline constexpr GuidName kGuidNames[] = {\n")
  set(seen "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    foreach(field constant guid name use)
      string(JSON ${field} ERROR_VARIABLE error GET "${table}" guids ${i} ${field})
      if(error)
        message(FATAL_ERROR "uefi/guids.json: entry ${i}: ${error}")
      endif()
    endforeach()
    string(TOUPPER "${guid}" guid)
    set(h "[0-9A-F]")
    set(h4 "${h}${h}${h}${h}")
    if(NOT guid MATCHES "^${h4}${h4}-${h4}-${h4}-${h4}-${h4}${h4}${h4}$")
      message(FATAL_ERROR "uefi/guids.json: ${constant}: \"${guid}\" is not a GUID in registry "
                          "form (8-4-4-4-12 hexadecimal digits)")
    endif()
    string(SUBSTRING "${guid}" 0 8 data1)
    string(SUBSTRING "${guid}" 9 4 data2)
    string(SUBSTRING "${guid}" 14 4 data3)
    set(bytes "")
    foreach(at 19 21 24 26 28 30 32 34)
      string(SUBSTRING "${guid}" ${at} 2 byte)
      list(APPEND bytes "0x${byte}")
    endforeach()
    list(JOIN bytes ", " bytes)
    if(constant IN_LIST seen OR guid IN_LIST seen)
      message(FATAL_ERROR "uefi/guids.json: ${constant} (${guid}) is given twice")
    endif()
    list(APPEND seen ${constant} ${guid})
    string(APPEND constants "// ${guid} ${name}: ${use}.\n"
           "inline constexpr EFI_GUID ${constant} = {\n"
           "    0x${data1}, 0x${data2}, 0x${data3}, {${bytes}}};\n")
    string(APPEND names "    {&${constant}, \"${name}\"},\n")
  endforeach()
  string(APPEND constants "\n}  // namespace uefi\n")
  string(APPEND names "};\n\n}  // namespace uefi\n")
  # Written only when changed, so that a configure run rebuilds nothing that did not change.
  file(CONFIGURE OUTPUT ${BOARD_GENERATED_INCLUDE_DIR}/uefi/guids.h CONTENT "${constants}"
       @ONLY)
  file(CONFIGURE OUTPUT ${BOARD_GENERATED_INCLUDE_DIR}/uefi/guid_names.h CONTENT "${names}"
       @ONLY)
endfunction()

board_guid_headers()
include_directories(${BOARD_GENERATED_INCLUDE_DIR})
