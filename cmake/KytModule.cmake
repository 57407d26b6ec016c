# kyt_module(<name> DEPS <targets...> [ALONE <files...>])
# Builds the library kyt_<name> from every *.cpp of the calling folder except
# *_test.cpp and *_fuzz.cpp, and the test program <name>_tests from the
# *_test.cpp files (run by CTest). Files are found by glob so adding a
# source needs no CMake edit. Files are compiled in batches (see
# KYT_UNITY_BUILD); ALONE names the files compiled on their own because a
# name they keep private clashes with another file's.
function(kyt_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;ALONE" ${ARGN})
  foreach(f ${M_ALONE})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src)
  set(test_src)
  foreach(f ${all_src})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "/main\\.cpp$")
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(lib_src)
    add_library(kyt_${name} STATIC ${lib_src})
    target_include_directories(kyt_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(kyt_${name} PUBLIC ${M_DEPS})
  else()
    add_library(kyt_${name} INTERFACE)
    target_include_directories(kyt_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(kyt_${name} INTERFACE ${M_DEPS})
  endif()
  if(KYT_BUILD_TESTS AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE kyt_${name} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    # The code under test is compiled with the libraries' flags; the test
    # files themselves are set-up and assertions, which need no optimiser
    # (it was a third of their compile time) and run no faster with one.
    if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${name}_tests PRIVATE -O0)
    endif()
    if(NOT name STREQUAL "testsupport")
      target_link_libraries(${name}_tests PRIVATE kyt_testsupport)
    endif()
    # Black-box tests (in kyt-blackbox/, kyt/ and test-support/) run the
    # real executable, so build it first.
    if(name STREQUAL "cli" OR name STREQUAL "commands" OR name STREQUAL "testsupport" OR name STREQUAL "blackbox")
      add_dependencies(${name}_tests kyt)
    endif()
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KYT_NTP_SERVER=off")
  endif()
endfunction()
