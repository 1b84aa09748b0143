# quorvel_layer_library(NAME DIR [DEPS ...]): one static library of every .cpp below DIR.
# Sources are globbed so that a new area needs no edit here; a subfolder or a single .cpp (a program's
# main, say) may be left out with EXCLUDE.
function(quorvel_layer_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    if(ex MATCHES "\\.cpp$")
      list(FILTER sources EXCLUDE REGEX "${dir}/${ex}$")
    else()
      list(FILTER sources EXCLUDE REGEX "${dir}/${ex}/")
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # nlohmann/json costs seconds per unit and nearly every unit reads it: parsed once per library.
    target_precompile_headers(${name} PRIVATE "${CMAKE_SOURCE_DIR}/common/json.hpp")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Where the suites that talk to the fake OpenAI service record its wire for the check against the
# official SDK (tests/openai_sdk).
set(QUORVEL_OPENAI_WIRE_DIR "${CMAKE_BINARY_DIR}/openai-wire")

# quorvel_test_suite(NAME DIR [RECORDS_OPENAI_WIRE] [DEPS ...]): one GoogleTest executable of every
# .cpp in DIR (recursive). RECORDS_OPENAI_WIRE: the suite runs the product against the fake OpenAI
# service, whose wire it records for the check against the official SDK.
function(quorvel_test_suite name dir)
  cmake_parse_arguments(ARG "RECORDS_OPENAI_WIRE" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${dir}/${ex}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # GoogleTest and nlohmann/json are read by every test unit: parsed once per suite.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> "${CMAKE_SOURCE_DIR}/common/json.hpp")
  set(properties TIMEOUT 300)
  # The SDK check runs after every test that records (fixture openai_wire), and a run starts from an
  # empty recording (fixture openai_wire_fresh).
  if(ARG_RECORDS_OPENAI_WIRE)
    list(APPEND properties ENVIRONMENT "QUORVEL_FAKE_OPENAI_RECORD_DIR=${QUORVEL_OPENAI_WIRE_DIR}"
      FIXTURES_SETUP openai_wire FIXTURES_REQUIRED openai_wire_fresh)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
