# Host builds of the firmware code: one static library per phase flavour, with the simulated
# platform access backend linked in by whoever uses them (tests, boardsim).
set(FW_HOST_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# fw_library(<target> <pei|dxe|smm> SOURCES <files...> [DEPS <targets...>])
function(fw_library TARGET PHASE)
  cmake_parse_arguments(LIB "" "" "SOURCES;DEPS" ${ARGN})
  string(TOUPPER ${PHASE} PHASE_UP)
  add_library(${TARGET} STATIC ${LIB_SOURCES})
  target_compile_definitions(${TARGET} PUBLIC FW_PHASE_${PHASE_UP})
  target_compile_options(${TARGET} PRIVATE ${FW_HOST_FLAGS})
  target_include_directories(${TARGET} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/firmware)
  if(LIB_DEPS)
    target_link_libraries(${TARGET} PUBLIC ${LIB_DEPS})
  endif()
endfunction()

# Test sources only drive the libraries, which keep their optimisation: built without it, and
# with the precompiled header of tests/CMakeLists.txt, they build several times faster.
set(FW_TEST_FLAGS -O0)

# fw_test(<name> [PEI] SOURCES <files...> LIBS <targets...> [LABELS <labels...>]): a GoogleTest
# executable registered with CTest. Tests marked PEI also build in the 32-bit host tree; the
# others only in 64-bit.
function(fw_test NAME)
  cmake_parse_arguments(T "PEI" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BOARD_64BIT AND NOT T_PEI)
    return()
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/firmware)
  target_compile_options(${NAME} PRIVATE ${FW_TEST_FLAGS})
  target_precompile_headers(${NAME} REUSE_FROM fw_test_pch)
  if(T_LABELS)
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${NAME}."
                         PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${NAME}.")
  endif()
endfunction()
