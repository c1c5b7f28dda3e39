# efi_image(<name> ARCH ia32|x64 PHASE pei|dxe|smm ENTRY <symbol> [SUBSYSTEM <n>] BUDGET <bytes>
#           [RUN_IN_PLACE | PAGE_PROTECTED] SOURCES <files...>
#           [FILE_GUID <guid> FILE_TYPE PEIM|DRIVER|SMM DEPEX <guid names...>|TRUE])
# Builds build/images/<name>.efi with clang and lld-link and checks it after every build, and
# beside it <name>.debug, the same link with DWARF, for debuggers. With FILE_GUID the image is
# also a module of the board's firmware volume (cmake/BoardFv.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/efi-ia32.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/efi-x64.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Json.cmake)

find_program(EFI_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(EFI_PYTHON /usr/bin/python3)
set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

# Smallest code: size optimisation across the whole image (LTO), unreferenced functions and data
# dropped by the linker. DWARF is produced for the symbol files only; the paths it records are
# relative (source tree as ".", the build tree as "build"), so where the tree lies never reaches
# an output.
set(EFI_COMMON_CFLAGS -std=c++20 -Oz -flto -ffunction-sections -fdata-sections -ffreestanding
    -fno-builtin -fno-exceptions -fno-rtti -fno-stack-protector -fshort-wchar
    -mno-stack-arg-probe -fno-threadsafe-statics -gdwarf-4
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -fdebug-compilation-dir=. -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/firmware
    -I${BOARD_GENERATED_INCLUDE_DIR})
# Read-only data merged into code (one section less); no time stamp (and so no debug directory).
set(EFI_COMMON_LDFLAGS /nologo /nodefaultlib /dynamicbase /opt:ref /opt:icf /merge:.rdata=.text
    /driver /timestamp:0)
# Images that run in place from flash, before memory and paging exist (RUN_IN_PLACE), and the
# test programs: 16-byte sections with the file laid out as memory, so the volume holds them as
# they run.
set(EFI_RUN_IN_PLACE_LDFLAGS /align:16 /filealign:16)
# Drivers a core loads into memory and protects page by page (PAGE_PROTECTED): each section on a
# page of its own, so the core can keep code read-only and data not executable (what NX_COMPAT
# attests); a small file alignment keeps the file as small as before.
set(EFI_PAGE_PROTECTED_LDFLAGS /align:4096 /filealign:32)

set_property(GLOBAL PROPERTY EFI_COMPILE_COMMANDS "[]")

function(efi_image NAME)
  cmake_parse_arguments(IMG "RUN_IN_PLACE;PAGE_PROTECTED"
                        "ARCH;PHASE;ENTRY;SUBSYSTEM;BUDGET;FILE_GUID;FILE_TYPE" "SOURCES;DEPEX"
                        ${ARGN})
  string(TOUPPER ${IMG_ARCH} ARCH_UP)
  string(TOUPPER ${IMG_PHASE} PHASE_UP)
  if(NOT IMG_SUBSYSTEM)
    set(IMG_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.objs)
  set(cflags ${EFI_${ARCH_UP}_CFLAGS} ${EFI_COMMON_CFLAGS} -DFW_PHASE_${PHASE_UP})
  set(objects "")
  set(sources_rel "")
  foreach(src IN LISTS IMG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANG} ${cflags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for ${NAME}"
      VERBATIM)
    list(APPEND objects ${obj})
    list(APPEND sources_rel ${rel})
    # The image compile as an editor should see it (cmake/CompileCommands.cmake).
    json_string_array(arguments ${EFI_CLANG} ${cflags} -c ${abs} -o ${obj})
    json_object(entry STRING directory ${CMAKE_BINARY_DIR} STRING file ${abs} STRING output ${obj}
                RAW arguments "${arguments}")
    get_property(commands GLOBAL PROPERTY EFI_COMPILE_COMMANDS)
    json_append(commands "${entry}")
    set_property(GLOBAL PROPERTY EFI_COMPILE_COMMANDS "${commands}")
  endforeach()
  set(image ${EFI_IMAGE_DIR}/${NAME}.efi)
  set(symbols ${EFI_IMAGE_DIR}/${NAME}.debug)
  set(check_args --machine ${IMG_ARCH} --subsystem ${IMG_SUBSYSTEM} --budget ${IMG_BUDGET})
  if(IMG_RUN_IN_PLACE AND IMG_PAGE_PROTECTED)
    message(FATAL_ERROR "${NAME}: an image runs in place or is loaded page-protected, not both")
  elseif(IMG_PAGE_PROTECTED)
    list(APPEND check_args --page-protected)
    set(layout_ldflags ${EFI_PAGE_PROTECTED_LDFLAGS})
  else()
    if(IMG_RUN_IN_PLACE)
      list(APPEND check_args --run-in-place)
    endif()
    set(layout_ldflags ${EFI_RUN_IN_PLACE_LDFLAGS})
  endif()
  set(ldflags ${EFI_COMMON_LDFLAGS} ${layout_ldflags} /subsystem:${IMG_SUBSYSTEM}
      /entry:${EFI_${ARCH_UP}_ENTRY_PREFIX}${IMG_ENTRY} ${EFI_${ARCH_UP}_LDFLAGS})
  # The symbol file is a second link of the same objects with DWARF kept: lld-link adds a debug
  # directory and section headers to it, so it is never the shipped image. tools/fwpack/symbols.py
  # checks that every symbol keeps its place in its section, which is all gdb needs.
  add_custom_command(
    OUTPUT ${image} ${symbols}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_IMAGE_DIR}
    COMMAND ${EFI_LLD_LINK} ${ldflags} /map:${objdir}/${NAME}.map /out:${image} ${objects}
    COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tests/image_check.py ${check_args} ${image}
    COMMAND ${EFI_LLD_LINK} ${ldflags} /debug:dwarf /map:${objdir}/${NAME}.debug.map
            /out:${symbols} ${objects}
    COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tools/fwpack/symbols.py check ${image} ${symbols}
            ${objdir}/${NAME}.map ${objdir}/${NAME}.debug.map
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/tests/image_check.py
            ${PROJECT_SOURCE_DIR}/tools/fwpack/symbols.py
    COMMENT "Linking and checking ${NAME}.efi and its symbol file"
    VERBATIM)
  add_custom_target(${NAME}_image ALL DEPENDS ${image})
  add_test(NAME image_check.${NAME}
           COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tests/image_check.py ${check_args} ${image})

  # What the rebuild test needs to build the image again elsewhere, with no path of this tree.
  set(recipe ${EFI_IMAGE_DIR}/${NAME}.recipe.json)
  set(recipe_cflags "")
  foreach(flag IN LISTS cflags)
    string(REPLACE "${CMAKE_BINARY_DIR}" "@BUILD@" flag "${flag}")
    string(REPLACE "${PROJECT_SOURCE_DIR}" "@SOURCE@" flag "${flag}")
    list(APPEND recipe_cflags "${flag}")
  endforeach()
  json_string_array(cflags_json ${recipe_cflags})
  json_string_array(ldflags_json ${ldflags})
  json_string_array(sources_json ${sources_rel})
  json_object(recipe_json STRING name ${NAME} STRING compiler ${EFI_CLANG}
              STRING linker ${EFI_LLD_LINK} RAW cflags "${cflags_json}"
              RAW ldflags "${ldflags_json}" RAW sources "${sources_json}")
  file(GENERATE OUTPUT ${recipe} CONTENT "${recipe_json}\n")

  if(IMG_FILE_GUID)
    board_fv_module(${NAME} ${IMG_FILE_TYPE} ${IMG_FILE_GUID} ${image} ${IMG_DEPEX})
  endif()
endfunction()
