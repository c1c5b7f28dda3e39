# Host builds of the firmware code: one static library per phase flavour, with the simulated
# platform access backend linked in by whoever uses them (tests, boardsim).
set(FW_HOST_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# fw_library(<target> <pei|dxe|smm> SOURCES <files...> [DEPS <targets...>])
function(fw_library TARGET PHASE)
  cmake_parse_arguments(LIB "" "" "SOURCES;DEPS" ${ARGN})
  string(TOUPPER ${PHASE} PHASE_UP)
  add_library(${TARGET} STATIC ${LIB_SOURCES})
  target_compile_definitions(${TARGET} PUBLIC FW_PHASE_${PHASE_UP})
  target_compile_options(${TARGET} PRIVATE ${FW_HOST_FLAGS} ${BOARD_FUZZ_FLAGS})
  # The main tree's firmware libraries carry line tables and inline frames, so boardsim can name
  # the firmware line of each access (file names relative to the source tree); a call in tail
  # position stays a call, so the function that made it keeps its frame on the stack.
  if(BOARD_MAIN_TREE)
    target_compile_options(${TARGET} PRIVATE -g -fno-optimize-sibling-calls
                                             -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
  endif()
  # The coverage tree counts the firmware's own regions, nothing of the simulator or the tests.
  if(BOARD_COVERAGE)
    target_compile_options(${TARGET} PRIVATE -fprofile-instr-generate -fcoverage-mapping)
  endif()
  target_include_directories(${TARGET} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/firmware)
  if(LIB_DEPS)
    target_link_libraries(${TARGET} PUBLIC ${LIB_DEPS})
  endif()
endfunction()

# Test sources only drive the libraries, which keep their optimisation: built without it, and
# with the precompiled header of tests/CMakeLists.txt, they build several times faster.
set(FW_TEST_FLAGS -O0)

# fw_test(<name> [PEI] SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [COST <n>]): a
# GoogleTest executable registered with CTest. Tests marked PEI also build in the 32-bit host
# tree; the others only in 64-bit. COST: see board_test_cost().
function(fw_test NAME)
  cmake_parse_arguments(T "PEI" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BOARD_64BIT AND NOT T_PEI)
    return()
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/firmware)
  target_compile_options(${NAME} PRIVATE ${FW_TEST_FLAGS})
  target_precompile_headers(${NAME} REUSE_FROM fw_test_pch)
  set(properties "")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(properties)
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${NAME}."
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${NAME}.")
  endif()
endfunction()

# board_test_cost(<n> TESTS <names...> | MATCHING <regex>): the processor seconds a test takes,
# roughly, for the tests named or those of the folder so far whose names match. A fresh tree has no timings of an earlier
# run, so CTest starts its tests in the order they are defined; with a cost it starts the long
# ones first and the short ones fill the other core, and no long test is left running alone at
# the end.
function(board_test_cost COST)
  cmake_parse_arguments(C "" "MATCHING" "TESTS" ${ARGN})
  if(C_MATCHING)
    get_property(C_TESTS DIRECTORY PROPERTY TESTS)
    list(FILTER C_TESTS INCLUDE REGEX "${C_MATCHING}")
  endif()
  if(C_TESTS)
    set_tests_properties(${C_TESTS} PROPERTIES COST ${COST})
  endif()
endfunction()
