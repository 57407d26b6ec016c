# kyt_fuzz(<target> CODE <folders or files...> [LIBS <link items...>]
#          REPLAY <libraries...> [FLAGS <libFuzzer flags...>])
# <target>.cpp of the calling folder defines LLVMFuzzerTestOneInput; its
# seeds are the files under fuzz-corpus/<target>/ beside it.
#
# With KYT_FUZZ (clang): the libFuzzer program <target>. The code under test
# (CODE: folders of the tree, whose library files are all taken, patterns
# such as kyt-runtime/toml_*.cpp, or single files, all relative to the top) is compiled into a static archive of its
# own with the coverage and sanitizer instrumentation, so that only what the
# target reaches is linked; LIBS are the third-party libraries it needs,
# linked as they are. FLAGS are the libFuzzer flags scripts/fuzz.sh runs it
# with; the script finds them, the program and the seeds in
# <build>/fuzz/<target>.env.
#
# With KYT_BUILD_TESTS (any compiler): the replay program <target>_replay,
# <target>.cpp linked to the REPLAY libraries with a main that feeds it each
# corpus file once, and the test fuzz_<target> that runs it over the corpus.
function(kyt_fuzz target)
  cmake_parse_arguments(F "" "" "CODE;LIBS;REPLAY;FLAGS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz-corpus/${target})
  if(KYT_FUZZ)
    set(code)
    foreach(item ${F_CODE})
      set(path ${PROJECT_SOURCE_DIR}/${item})
      if(IS_DIRECTORY ${path} OR item MATCHES "\\*")
        if(IS_DIRECTORY ${path})
          set(path ${path}/*.cpp)
        endif()
        file(GLOB found CONFIGURE_DEPENDS ${path})
        list(FILTER found EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
        list(APPEND code ${found})
      else()
        list(APPEND code ${path})
      endif()
    endforeach()
    add_library(${target}_code STATIC ${code})
    target_include_directories(${target}_code BEFORE PUBLIC ${PROJECT_SOURCE_DIR}/cmake/fuzz-compat ${PROJECT_SOURCE_DIR})
    target_compile_options(${target}_code PUBLIC -fno-sanitize-recover=undefined
                           PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_libraries(${target}_code PUBLIC ${F_LIBS})
    add_executable(${target} ${target}.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${target}_code)
    string(JOIN " " flags ${F_FLAGS})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${target}.env CONTENT
         "binary='$<TARGET_FILE:${target}>'\nseeds='${corpus}'\nflags='${flags}'\n")
  endif()
  if(KYT_BUILD_TESTS)
    add_executable(${target}_replay ${target}.cpp ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${target}_replay PRIVATE ${F_REPLAY})
    add_test(NAME fuzz_${target} COMMAND ${target}_replay ${corpus})
    set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz-replay)
  endif()
endfunction()
