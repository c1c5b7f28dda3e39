# The three build trees and what each one builds, decided here and nowhere else. The preset
# (CMakePresets.json) picks the tree:
#   sanitize  BOARD_SANITIZE: the test tree of ./board test. Every 64-bit host program under
#             AddressSanitizer and UndefinedBehaviorSanitizer (clang, no recovery), and with it
#             the four images, the volume and their checks, the image runner's differential test,
#             the QEMU tests, the style checks and the fuzz targets
#   host      the release build (clang, -O2): boardsim and the images for ./board run, the fault
#             campaign, the benchmarks and the tests that need its speed (./board test-timeouts);
#             it defines every test of the sanitizer tree too, for a developer who wants them
#             unsanitized (the debug preset is this tree unoptimised)
#   host32    BOARD_HOST32: the PEI-phase code, the simulator and the PEI tests as 32-bit
#             programs, the way the PEI images run
# What the folders read from here:
#   BOARD_PHASES           the firmware phases built as host libraries
#   BOARD_64BIT            64-bit host code: the DXE and SMM flavours and models, boardsim, the
#                          image runner
#   BOARD_MAIN_TREE        the images, the volume and what checks them, style (the host and the
#                          sanitizer trees)
#   BOARD_BENCHMARKS       the benchmarks (the host tree: a sanitizer's measure is not the
#                          program's)
#   BOARD_FIRMWARE_FOLDERS the firmware and simulator folders, in order: the PEI modules first,
#                          since the volume holds the modules in the order they are defined
#   BOARD_TOOL_FOLDERS     what comes after the volume: tools, tests, fuzz targets
#   BOARD_TEST_FOLDERS     the folders of tests/
option(BOARD_HOST32 "32-bit host build of the PEI-phase tests" OFF)
option(BOARD_SANITIZE "host tests and fuzz targets under ASan and UBSan" OFF)
if(BOARD_HOST32 AND BOARD_SANITIZE)
  message(FATAL_ERROR "BOARD_HOST32 and BOARD_SANITIZE are two different trees")
endif()

if(BOARD_HOST32)
  set(BOARD_TREE host32)
  set(BOARD_64BIT OFF)
  set(BOARD_MAIN_TREE OFF)
  set(BOARD_BENCHMARKS OFF)
  set(BOARD_PHASES pei)
  set(BOARD_FIRMWARE_FOLDERS firmware/chipset sim firmware/sio_pei firmware/gpio_pei)
  set(BOARD_TOOL_FOLDERS tests)
  set(BOARD_TEST_FOLDERS sim chipset gpio_pei sio_pei)
elseif(BOARD_SANITIZE)
  set(BOARD_TREE sanitize)
  set(BOARD_64BIT ON)
  set(BOARD_MAIN_TREE ON)
  set(BOARD_BENCHMARKS OFF)
  set(BOARD_PHASES pei dxe smm)
  set(BOARD_FIRMWARE_FOLDERS firmware/chipset sim firmware/sio_pei firmware/gpio_pei firmware/wake_smm
                             firmware/board_dxe)
  set(BOARD_TOOL_FOLDERS sim/course tools/boardsim tests fuzz)
  set(BOARD_TEST_FOLDERS sim chipset gpio_pei sio_pei board_dxe wake_smm realfw fv boardsim images
                         docs)
else()
  set(BOARD_TREE host)
  set(BOARD_64BIT ON)
  set(BOARD_MAIN_TREE ON)
  set(BOARD_BENCHMARKS ON)
  set(BOARD_PHASES pei dxe smm)
  set(BOARD_FIRMWARE_FOLDERS firmware/chipset sim firmware/sio_pei firmware/gpio_pei firmware/wake_smm
                             firmware/board_dxe)
  set(BOARD_TOOL_FOLDERS sim/course tools/boardsim tests)
  set(BOARD_TEST_FOLDERS sim chipset gpio_pei sio_pei board_dxe wake_smm realfw fv boardsim images
                         docs)
endif()
# The coverage tree (preset coverage, ./board coverage) is the host tree built by clang with the
# firmware libraries instrumented for source-based coverage; it builds only what the coverage
# runs need.
option(BOARD_COVERAGE "host tree with the firmware libraries instrumented for coverage" OFF)
if(BOARD_COVERAGE)
  if(BOARD_HOST32 OR BOARD_SANITIZE)
    message(FATAL_ERROR "BOARD_COVERAGE is a variant of the host tree")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the coverage tree needs clang (source-based coverage)")
  endif()
  set(BOARD_TREE coverage)
  add_link_options(-fprofile-instr-generate)
endif()
message(STATUS "Tree: ${BOARD_TREE}")

# ---- Compiler flags and test framework per tree ----------------------------------------------
# The host programs link with lld, in a third of the processor time of the default linker; the
# images are linked by lld-link in any case (cmake/EfiImage.cmake).
add_link_options(-fuse-ld=lld)
if(BOARD_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the sanitizer tree needs clang (libFuzzer)")
  endif()
  # -O1 without debug information keeps the tree quick to build.
  set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${SANITIZE_FLAGS} -fno-omit-frame-pointer -O1)
  add_link_options(${SANITIZE_FLAGS})
  # The fuzzer's coverage hooks go into what the fuzz targets explore (the firmware libraries,
  # the simulator and the scenario reader; BOARD_FUZZ_FLAGS), so the fuzz targets and the tests
  # share one build. Elsewhere they would cost compile time and guide nothing.
  set(BOARD_FUZZ_FLAGS -fsanitize=fuzzer-no-link)
endif()

if(BOARD_HOST32)
  add_compile_options(-m32)
  add_link_options(-m32)
  # Some kernels are built without 32-bit program support; the tests then run under QEMU's
  # user-mode emulator, which executes the same 32-bit code.
  set(probe ${CMAKE_BINARY_DIR}/probe32)
  file(WRITE ${probe}.c "int main(void) { return 0; }\n")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${probe}.c -o ${probe} RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "cannot build 32-bit programs: is g++-multilib installed?")
  endif()
  execute_process(COMMAND ${probe} RESULT_VARIABLE ran OUTPUT_QUIET ERROR_QUIET)
  if(NOT ran EQUAL 0)
    find_program(QEMU_I386 qemu-i386 REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
    message(STATUS "32-bit programs cannot run natively here; tests run under ${QEMU_I386}")
  endif()
  # GoogleTest from Debian's sources, built for 32 bits.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The framework's own speed does not matter; unoptimised it builds in half the time.
  target_compile_options(gtest PRIVATE -O0)
  target_compile_options(gtest_main PRIVATE -O0)
  # Newer GoogleTest sources define the namespaced aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
if(BOARD_BENCHMARKS)
  find_package(benchmark QUIET)
endif()

# ---- Images and the volume --------------------------------------------------------------------
if(BOARD_MAIN_TREE)
  include(${CMAKE_CURRENT_LIST_DIR}/EfiImage.cmake)
else()
  # The module folders describe their images all the same; this tree builds none of them.
  # The module folders describe their images all the same; this tree builds none of them, but
  # the simulated cores dispatch by the dependency expressions they name.
  function(efi_image NAME)
    cmake_parse_arguments(IMG "RUN_IN_PLACE"
                          "ARCH;PHASE;ENTRY;SUBSYSTEM;BUDGET;FILE_GUID;FILE_TYPE" "SOURCES;DEPEX"
                          ${ARGN})
    if(IMG_FILE_GUID AND BOARD_64BIT)
      board_fv_module(${NAME} ${IMG_FILE_TYPE} ${IMG_FILE_GUID} "" ${IMG_DEPEX})
    endif()
  endfunction()
endif()
if(BOARD_64BIT)
  # board_fv_info, which the image runner links in every 64-bit tree.
  include(${CMAKE_CURRENT_LIST_DIR}/BoardFv.cmake)
endif()
if(BOARD_MAIN_TREE)
  include(${CMAKE_CURRENT_LIST_DIR}/CompileCommands.cmake)
endif()
