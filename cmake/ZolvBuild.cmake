# Build conventions shared by every library folder:
#   <dir>/include/<lib>/...hpp, <dir>/src/*.cpp, <dir>/tests/*.cpp (label given to zolv_library),
#   <dir>/tests/<label>/*.cpp (that label), <dir>/fuzz/<name>.cpp with seeds in <dir>/fuzz/corpus/<name>/.
include(GoogleTest)

# GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
set(ZOLV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(ZOLV_WERROR)
  list(APPEND ZOLV_WARNINGS -Werror)
endif()

if(ZOLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZOLV_FUZZ)
  # GCC cannot emit libFuzzer's guard counters, so it emits plain trace-pc calls, which a small shim
  # folds into an 8-bit counter table that libFuzzer reads (see cmake/fuzz/coverage_shim.cpp).
  file(GLOB ZOLV_LIBFUZZER /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  list(SORT ZOLV_LIBFUZZER)
  list(POP_BACK ZOLV_LIBFUZZER ZOLV_LIBFUZZER_LIB)
  if(NOT ZOLV_LIBFUZZER_LIB)
    message(FATAL_ERROR "libFuzzer runtime not found: install libclang-rt-14-dev (scripts/setup)")
  endif()
  add_compile_options(
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=undefined>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize-coverage=trace-pc,trace-cmp>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer>)
  add_link_options(-fsanitize=address,undefined)
  add_library(zolv_fuzz_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_shim.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_shim.cpp PROPERTIES
    COMPILE_OPTIONS "-fno-sanitize-coverage=trace-pc,trace-cmp")
  target_link_libraries(zolv_fuzz_shim PUBLIC ${ZOLV_LIBFUZZER_LIB} Threads::Threads
    "-Wl,--wrap=__sanitizer_cov_trace_pc")
else()
  add_library(zolv_fuzz_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)
endif()
add_custom_target(zolv_fuzz_all)

# zolv_library(<target> LABEL <label> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
function(zolv_library target)
  cmake_parse_arguments(ZL "" "LABEL" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${ZL_PUBLIC_DEPS} PRIVATE ${ZL_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${ZOLV_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${ZL_PUBLIC_DEPS})
  endif()

  # Tests: one executable per label.
  file(GLOB top_tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(top_tests)
    zolv_test_executable(${target}_tests ${ZL_LABEL} "${top_tests}" "${target};${ZL_TEST_DEPS}")
  endif()
  file(GLOB subdirs LIST_DIRECTORIES true ${dir}/tests/*)
  foreach(sub ${subdirs})
    if(IS_DIRECTORY ${sub})
      get_filename_component(label ${sub} NAME)
      file(GLOB sub_tests CONFIGURE_DEPENDS ${sub}/*.cpp)
      if(sub_tests)
        zolv_test_executable(${target}_${label}_tests ${label} "${sub_tests}" "${target};${ZL_TEST_DEPS}")
      endif()
    endif()
  endforeach()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    zolv_fuzz_target(${name} ${f} ${dir}/fuzz/corpus/${name} "${target};${ZL_TEST_DEPS}")
  endforeach()
endfunction()

function(zolv_test_executable exe label sources deps)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${deps} GTest::gmock GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${ZOLV_WARNINGS})
  target_compile_definitions(${exe} PRIVATE
    ZOLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZOLV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label} TIMEOUT 600
    DISCOVERY_TIMEOUT 60)
endfunction()

function(zolv_fuzz_target name source corpus deps)
  set(exe fuzz_${name})
  add_executable(${exe} ${source})
  target_link_libraries(${exe} PRIVATE ${deps} zolv_fuzz_shim)
  target_compile_options(${exe} PRIVATE ${ZOLV_WARNINGS})
  add_dependencies(zolv_fuzz_all ${exe})
  if(NOT EXISTS ${corpus})
    set(corpus "")
  endif()
  if(ZOLV_FUZZ)
    set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${name}
      COMMAND ${exe} -max_total_time=${ZOLV_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=20 -print_final_stats=1
              -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts- ${work} ${corpus})
  else()
    add_test(NAME fuzz.${name} COMMAND ${exe} ${corpus})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# zolv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program.
function(zolv_bench name)
  cmake_parse_arguments(ZB "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ZB_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZB_DEPS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${ZOLV_WARNINGS})
endfunction()

function(zolv_finish_fuzz)
endfunction()
