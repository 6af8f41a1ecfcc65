# Project-wide compiler settings and the helpers every subsystem uses to add
# tests, fuzz targets and benchmarks.

include(OrvanetVersion)

add_compile_options(-Wall -Wextra)
if(ORVANET_WERROR)
  add_compile_options(-Werror)
endif()

if(ORVANET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVANET_TSAN)
  if(ORVANET_SANITIZE)
    message(FATAL_ERROR "ORVANET_TSAN and ORVANET_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ORVANET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANET_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# orvanet_test(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; its cases are registered with CTest one by one.
# A unit test (neither interop nor vm) runs in a network namespace of its own
# (tests/lib/PrivateNetworkMain.cpp). Those of the threaded subsystems (engine,
# control, service) also get the label `core` and belong to the target
# `core_tests`, the set the ThreadSanitizer build builds and runs.
add_custom_target(core_tests)
function(orvanet_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set(main GTest::gtest_main)
  if(NOT "interop" IN_LIST T_LABELS AND NOT "vm" IN_LIST T_LABELS)
    set(main orvanet_private_main)
    file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    if(area MATCHES "^(engine|control|service)$")
      list(APPEND T_LABELS core)
      add_dependencies(core_tests ${name})
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${main} Threads::Threads)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# orvanet_fuzzer(name SOURCES a.cpp ... LIBS lib ... CORPUS dir)
# With ORVANET_FUZZ a libFuzzer target that CTest runs for ORVANET_FUZZ_SECONDS
# from its seed corpus; otherwise a plain program that CTest runs over the seeds,
# so every build keeps the seeds as regression inputs. Every fuzz target is part
# of `fuzz_targets` and listed in <build>/fuzz/targets/<name> (its program on
# the first line, its seed corpus on the second) for scripts/fuzz.
file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/fuzz/targets)
add_custom_target(fuzz_targets)
function(orvanet_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  add_dependencies(fuzz_targets ${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${F_CORPUS}\n")
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  if(ORVANET_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME fuzz.${name}
             COMMAND sh -c "mkdir -p '${work}' && exec $<TARGET_FILE:${name}> -max_total_time=${ORVANET_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${F_CORPUS}'")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/FuzzSeedRunner.cpp)
    add_test(NAME fuzz.${name} COMMAND ${name} ${F_CORPUS})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

# orvanet_bench(name SOURCES a.cpp ... LIBS lib ...): a benchmark program, never a test.
function(orvanet_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
endfunction()

# orvanet_subdirs(): adds every direct subfolder that has a CMakeLists.txt, so a
# subsystem is wired in by creating its folder.
macro(orvanet_subdirs)
  file(GLOB _children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
