# Build helpers shared by every source folder.
#
# qd_add_library(name [DEPS targets...])
#   A static library of every *.cpp in the calling folder except *_test.cpp
#   (an INTERFACE library while the folder has no sources yet). The folder's
#   parent directory is on its public include path, so code includes
#   "framework/log.h", "dns/codec.h" and so on.
#
#   With QD_FUZZ on (a clang build with -fsanitize=fuzzer-no-link, see
#   scripts/build fuzz), every *_fuzz.cpp of the folder also becomes a
#   libFuzzer program fuzz/<folder>_<file without _fuzz.cpp> in the build
#   tree, linked with the folder's library; the target `fuzzers` builds all
#   of them, and scripts/fuzz runs them with the seeds in <folder>/fuzz/<file
#   without _fuzz.cpp>/.
#
# qd_add_tests(name [DEPS targets...])
#   One GoogleTest binary of every *_test.cpp in the calling folder, linked
#   with gtest_main, each test registered with CTest under the label `name`
#   (`ctest -L testing_tests` runs one folder's tests). Tests run in the
#   source folder's binary directory; QD_SOURCE_DIR, QD_BINARY_DIR and
#   QD_TEST_DATA_DIR are passed as compile definitions.

function(qd_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(QD_FUZZ)
    qd_add_fuzzers(${name})
  endif()
endfunction()

function(qd_add_fuzzers library)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  foreach(source ${fuzzers})
    get_filename_component(base ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base ${base})
    set(target fuzz_${folder}_${base})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${library})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${target} PRIVATE QD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${folder}_${base}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${target})
  endforeach()
endfunction()

function(qd_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QD_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QD_TEST_DATA_DIR="${QD_TEST_DATA_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# qd_add_proto_library(name IMPORT_DIRS dirs... PROTOS files... [DEPS targets...])
#   A shared library of the C++ generated from the given schemas. Shared, so
#   that every schema registers its descriptors at load time even when no
#   code references it (a static archive would drop such objects).
function(qd_add_proto_library name)
  cmake_parse_arguments(ARG "" "" "IMPORT_DIRS;PROTOS;DEPS" ${ARGN})
  set(out ${QD_GENERATED_DIR})
  file(MAKE_DIRECTORY ${out})
  set(import_args)
  foreach(dir ${ARG_IMPORT_DIRS})
    list(APPEND import_args -I${dir})
  endforeach()
  set(sources)
  set(headers)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(base ${proto} NAME_WE)
    get_filename_component(abs ${proto} ABSOLUTE)
    add_custom_command(
      OUTPUT ${out}/${base}.pb.cc ${out}/${base}.pb.h
      COMMAND protobuf::protoc ${import_args} --cpp_out=${out} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${base}.proto"
      VERBATIM)
    list(APPEND sources ${out}/${base}.pb.cc)
    list(APPEND headers ${out}/${base}.pb.h)
  endforeach()
  add_library(${name} SHARED ${sources} ${headers})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -Wno-unused-parameter -Wno-deprecated-declarations -Wno-error)
endfunction()
