# efi_image(<name> ARCH ia32|x64 PHASE pei|dxe|smm ENTRY <symbol> SUBSYSTEM <n> BUDGET <bytes>
#           [PEI] SOURCES <files...>)
# Builds build/images/<name>.efi with clang and lld-link and checks it after every build.
include(${CMAKE_CURRENT_LIST_DIR}/efi-ia32.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/efi-x64.cmake)

find_program(EFI_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(EFI_PYTHON /usr/bin/python3)
set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

set(EFI_COMMON_CFLAGS -std=c++20 -O2 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti
    -fno-stack-protector -fshort-wchar -mno-stack-arg-probe -fno-threadsafe-statics
    -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR})

function(efi_image NAME)
  cmake_parse_arguments(IMG "RUN_IN_PLACE" "ARCH;PHASE;ENTRY;SUBSYSTEM;BUDGET" "SOURCES" ${ARGN})
  string(TOUPPER ${IMG_ARCH} ARCH_UP)
  string(TOUPPER ${IMG_PHASE} PHASE_UP)
  if(NOT IMG_SUBSYSTEM)
    set(IMG_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.objs)
  set(objects "")
  foreach(src IN LISTS IMG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANG} ${EFI_${ARCH_UP}_CFLAGS} ${EFI_COMMON_CFLAGS} -DFW_PHASE_${PHASE_UP}
              -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for ${NAME}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${EFI_IMAGE_DIR}/${NAME}.efi)
  set(check_args --machine ${IMG_ARCH} --subsystem ${IMG_SUBSYSTEM} --budget ${IMG_BUDGET})
  set(place_flags "")
  if(IMG_RUN_IN_PLACE)
    list(APPEND check_args --run-in-place)
    # Executed straight from flash: sections must sit at the file offsets of their addresses.
    # (/driver only keeps lld-link from warning about the small section alignment.)
    set(place_flags /driver /align:32 /filealign:32)
  endif()
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_IMAGE_DIR}
    COMMAND ${EFI_LLD_LINK} /nologo /nodefaultlib /dynamicbase /subsystem:${IMG_SUBSYSTEM}
            /entry:${EFI_${ARCH_UP}_ENTRY_PREFIX}${IMG_ENTRY} ${EFI_${ARCH_UP}_LDFLAGS} ${place_flags}
            /map:${objdir}/${NAME}.map /out:${image} ${objects}
    COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tests/image_check.py ${check_args} ${image}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/tests/image_check.py
    COMMENT "Linking and checking ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_image ALL DEPENDS ${image})
  add_test(NAME image_check.${NAME}
           COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tests/image_check.py ${check_args} ${image})
endfunction()
