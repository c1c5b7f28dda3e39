# compile_commands.json at the top of the source tree for editors: the image compiles first, with
# their own target, phase defines and flags, then the host compiles CMake lists itself. A firmware
# source built both ways is therefore read as the firmware sees it.
function(board_compile_commands)
  get_property(entries GLOBAL PROPERTY EFI_COMPILE_COMMANDS)
  set(images_json ${CMAKE_BINARY_DIR}/compile_commands.images.json)
  set(all_json ${CMAKE_BINARY_DIR}/compile_commands.all.json)
  file(WRITE ${images_json} "${entries}\n")
  add_custom_command(
    OUTPUT ${all_json}
    COMMAND ${EFI_PYTHON} ${PROJECT_SOURCE_DIR}/tools/compile_db.py ${all_json} ${images_json}
            ${CMAKE_BINARY_DIR}/compile_commands.json
    DEPENDS ${images_json} ${CMAKE_BINARY_DIR}/compile_commands.json
            ${PROJECT_SOURCE_DIR}/tools/compile_db.py
    COMMENT "Writing compile_commands.json for editors"
    VERBATIM)
  add_custom_target(compile_commands ALL DEPENDS ${all_json})
  # Only the main tree (build/) speaks for the source tree; other trees keep theirs to themselves.
  if(CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build")
    file(CREATE_LINK build/compile_commands.all.json ${PROJECT_SOURCE_DIR}/compile_commands.json
         SYMBOLIC)
  endif()
endfunction()
