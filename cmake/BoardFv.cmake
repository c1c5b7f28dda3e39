# The board's firmware volume: the four modules as FFS files in build/images/Board.fv.
#
# BOARD_FV_BASE is the one place the volume's flash address is set. The PEI modules are rebased
# to run in place at it; fwpack writes where everything lies to build/images/Board.fv.json. Host
# code that needs the volume links board_fv_info, which defines BOARD_FV_BASE, BOARD_FV_SIZE,
# BOARD_FV_PATH and BOARD_FV_LAYOUT_PATH.
include(${CMAKE_CURRENT_LIST_DIR}/Json.cmake)

set(BOARD_FV_BASE 0xFFF00000)
set(BOARD_FV_SIZE 0x10000)
# The version the images carry; CHANGELOG.md says when each part is raised.
set(BOARD_FV_VERSION "1.1")
set(BOARD_FV_BUILD_NUMBER 2)
set(BOARD_FV ${EFI_IMAGE_DIR}/Board.fv)
set(BOARD_FV_LAYOUT ${EFI_IMAGE_DIR}/Board.fv.json)
set(BOARD_FV_MANIFEST ${EFI_IMAGE_DIR}/Board.fv.modules.json)
set(FWPACK ${PROJECT_SOURCE_DIR}/tools/fwpack/fwpack.py)
# The command line and the modules it packs with.
set(FWPACK_SOURCES ${FWPACK} ${PROJECT_SOURCE_DIR}/tools/fwpack/fv_formats.py
    ${PROJECT_SOURCE_DIR}/tools/fwpack/fv_build.py ${PROJECT_SOURCE_DIR}/tools/fwpack/fv_edit.py)

add_library(board_fv_info INTERFACE)
target_compile_definitions(board_fv_info INTERFACE BOARD_FV_BASE=${BOARD_FV_BASE}
                           BOARD_FV_SIZE=${BOARD_FV_SIZE} BOARD_FV_PATH="${BOARD_FV}"
                           BOARD_FV_LAYOUT_PATH="${BOARD_FV_LAYOUT}")

set_property(GLOBAL PROPERTY BOARD_FV_MODULES "")

# A module of the volume (efi_image calls this): its FFS file type, file GUID, image (empty in
# trees that build no images) and dependency expression, constants of uefi/guids.json all required
# together, or TRUE. An integrator whose platform lacks a term, or installs it later than this
# board's firmware core does, builds the module with another expression by setting the cache
# variable BOARD_DEPEX_<module> (terms separated by spaces), for example
#   cmake --preset host -DBOARD_DEPEX_BoardDxe="kEfiSmbiosProtocolGuid kEfiVariableArchProtocolGuid"
# The volume's FFS file and the simulated cores then carry that expression.
function(board_fv_module NAME TYPE GUID IMAGE)
  set(depex ${ARGN})
  if(DEFINED BOARD_DEPEX_${NAME})
    string(REPLACE " " ";" depex "${BOARD_DEPEX_${NAME}}")
    list(REMOVE_ITEM depex "")
  endif()
  if(NOT depex)
    message(FATAL_ERROR "${NAME}: a module of the volume needs a DEPEX (TRUE when it has none)")
  endif()
  list(JOIN depex " " depex)
  set_property(GLOBAL APPEND PROPERTY BOARD_FV_MODULES
               "${NAME}|${TYPE}|${GUID}|${depex}|${IMAGE}")
endfunction()

# board_depex(): called once all modules are defined, in every tree that runs the simulated
# cores. fwpack encodes each module's expression with the very function that writes the FFS
# file's dependency section, into board_depex.inc (target board_depex_inc, folder
# BOARD_DEPEX_DIR): the bytes the simulated cores evaluate for the host build.
function(board_depex)
  get_property(modules GLOBAL PROPERTY BOARD_FV_MODULES)
  set(specs "")
  foreach(module IN LISTS modules)
    string(REPLACE "|" ";" fields "${module}")
    list(GET fields 0 name)
    list(GET fields 1 type)
    list(GET fields 3 depex)
    list(APPEND specs "${name}:${type}:${depex}")
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${dir}/board_depex.inc
    COMMAND /usr/bin/python3 ${FWPACK} depex --source ${PROJECT_SOURCE_DIR}
            --out ${dir}/board_depex.inc ${specs}
    DEPENDS ${FWPACK_SOURCES} ${PROJECT_SOURCE_DIR}/firmware/uefi/guids.json
    COMMENT "Encoding the modules' dependency expressions"
    VERBATIM)
  add_custom_target(board_depex_inc DEPENDS ${dir}/board_depex.inc)
  set(BOARD_DEPEX_DIR ${dir} PARENT_SCOPE)
endfunction()

# board_volume(): called once all modules are defined; in the order they were defined (PEI
# modules first, as the top-level list adds them).
function(board_volume)
  get_property(modules GLOBAL PROPERTY BOARD_FV_MODULES)
  set(entries "[]")
  set(images "")
  set(outputs ${BOARD_FV} ${BOARD_FV_LAYOUT})
  foreach(module IN LISTS modules)
    string(REPLACE "|" ";" fields "${module}")
    list(GET fields 0 name)
    list(GET fields 1 type)
    list(GET fields 2 guid)
    list(GET fields 3 depex)
    list(GET fields 4 image)
    file(RELATIVE_PATH image_rel ${EFI_IMAGE_DIR} ${image})
    json_object(entry STRING name ${name} STRING type ${type} STRING guid ${guid}
                STRING depex "${depex}" STRING image ${image_rel})
    json_append(entries "${entry}")
    list(APPEND images ${image})
    list(APPEND outputs ${EFI_IMAGE_DIR}/${name}.ffs)
    if(type STREQUAL "PEIM")
      list(APPEND outputs ${EFI_IMAGE_DIR}/${name}.te)
    endif()
  endforeach()
  # Paths relative to the images folder and the source tree, so that the manifest, like every
  # output, is the same wherever the tree lies.
  json_object(manifest STRING base ${BOARD_FV_BASE} STRING size ${BOARD_FV_SIZE}
              STRING version ${BOARD_FV_VERSION} RAW build_number ${BOARD_FV_BUILD_NUMBER}
              STRING guids "@SOURCE@/firmware/uefi/guids.json"
              RAW modules "${entries}")
  file(GENERATE OUTPUT ${BOARD_FV_MANIFEST} CONTENT "${manifest}\n")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${EFI_PYTHON} ${FWPACK} volume --manifest ${BOARD_FV_MANIFEST}
            --source ${PROJECT_SOURCE_DIR} --out-dir ${EFI_IMAGE_DIR}
    DEPENDS ${images} ${FWPACK_SOURCES} ${BOARD_GUID_TABLE} ${BOARD_FV_MANIFEST}
    COMMENT "Packing the modules into Board.fv"
    VERBATIM)
  # The checksums of every file shipped: the images, their FFS and TE files, the volume and its
  # layout.
  set(shipped "")
  foreach(file IN LISTS images outputs)
    file(RELATIVE_PATH name ${EFI_IMAGE_DIR} ${file})
    list(APPEND shipped ${name})
  endforeach()
  list(SORT shipped)
  string(REPLACE ";" "," shipped_names "${shipped}")
  add_custom_command(
    OUTPUT ${EFI_IMAGE_DIR}/SHA256SUMS
    COMMAND ${CMAKE_COMMAND} -DDIR=${EFI_IMAGE_DIR} -DFILES=${shipped_names}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Sha256Sums.cmake
    DEPENDS ${images} ${outputs} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Sha256Sums.cmake
    COMMENT "Writing SHA256SUMS of the shipped files"
    VERBATIM)
  add_custom_target(board_fv ALL DEPENDS ${BOARD_FV} ${EFI_IMAGE_DIR}/SHA256SUMS)

  # build/release/: the shipped files with their SHA256SUMS, and what the recipes of
  # docs/integrating.md need beside them (fwpack, the modules' manifest and the GUID table it
  # names, CHANGELOG.md), so that those recipes run from a copy of this folder alone.
  set(release ${CMAKE_BINARY_DIR}/release)
  add_custom_command(
    OUTPUT ${release}/SHA256SUMS
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${release}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${release}/tools/fwpack ${release}/firmware/uefi
    COMMAND ${CMAKE_COMMAND} -E copy ${images} ${outputs} ${BOARD_FV_MANIFEST}
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${release}
    COMMAND ${CMAKE_COMMAND} -E copy ${FWPACK_SOURCES} ${release}/tools/fwpack
    COMMAND ${CMAKE_COMMAND} -E copy ${BOARD_GUID_TABLE} ${release}/firmware/uefi
    COMMAND ${CMAKE_COMMAND} -E copy ${EFI_IMAGE_DIR}/SHA256SUMS ${release}
    DEPENDS ${images} ${outputs} ${EFI_IMAGE_DIR}/SHA256SUMS ${BOARD_FV_MANIFEST} ${FWPACK_SOURCES}
            ${BOARD_GUID_TABLE} ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    COMMENT "Gathering the release files in build/release"
    VERBATIM)
  add_custom_target(board_release ALL DEPENDS ${release}/SHA256SUMS)
endfunction()
