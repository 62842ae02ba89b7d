# Builds the static library qd_mimetic from the upstream mimetic 0.9.8
# tarball with the patch series in mimetic-patches/ (the header-text layer,
# the bounded parser). The sources are unpacked into the build tree at
# configure time; the repository holds only the patches.
#
# QD_MIMETIC_TARBALL names the tarball; when empty, scripts/fetch-mimetic
# provides it (from its cache, or through apt-get source).
# Only these patched headers are on the include path: the stock libmimetic
# and its installed headers are never used (the class layouts differ).

set(QD_MIMETIC_TARBALL "" CACHE FILEPATH "mimetic_0.9.8.orig.tar.gz; fetched by scripts/fetch-mimetic when empty")
set(qd_mimetic_sha256 3a07d68d125f5e132949b078c7275d5eb0078dd649079bd510dd12b969096700)

if(NOT QD_MIMETIC_TARBALL OR NOT EXISTS "${QD_MIMETIC_TARBALL}")
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-mimetic
    OUTPUT_VARIABLE qd_tarball
    RESULT_VARIABLE qd_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT qd_rc EQUAL 0 OR NOT EXISTS "${qd_tarball}")
    message(FATAL_ERROR "mimetic tarball not available: run scripts/fetch-mimetic (as root) "
                        "or set QD_MIMETIC_TARBALL")
  endif()
  set(QD_MIMETIC_TARBALL "${qd_tarball}" CACHE FILEPATH
      "mimetic_0.9.8.orig.tar.gz; fetched by scripts/fetch-mimetic when empty" FORCE)
endif()

file(SHA256 "${QD_MIMETIC_TARBALL}" qd_sum)
if(NOT qd_sum STREQUAL qd_mimetic_sha256)
  message(FATAL_ERROR "${QD_MIMETIC_TARBALL}: sha256 ${qd_sum}, expected ${qd_mimetic_sha256}")
endif()

# mimetic-patches/series names the patches, one a line, in the order they
# apply; blank lines and "#" comments are skipped.
set(qd_mimetic_series ${CMAKE_CURRENT_SOURCE_DIR}/mimetic-patches/series)
file(STRINGS ${qd_mimetic_series} qd_series_lines)
set(qd_mimetic_patches "")
foreach(line ${qd_series_lines})
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  set(p ${CMAKE_CURRENT_SOURCE_DIR}/mimetic-patches/${line})
  if(NOT EXISTS ${p})
    message(FATAL_ERROR "mimetic: ${line} is named in ${qd_mimetic_series} but missing")
  endif()
  list(APPEND qd_mimetic_patches ${p})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${qd_mimetic_series} ${qd_mimetic_patches} ${QD_MIMETIC_TARBALL})

# The unpacked tree is rebuilt whenever the tarball or a patch changes.
set(qd_stamp_text "${qd_sum}")
foreach(p ${qd_mimetic_patches})
  file(SHA256 ${p} s)
  string(APPEND qd_stamp_text "\n${p} ${s}")
endforeach()
set(qd_mimetic_root ${CMAKE_CURRENT_BINARY_DIR}/mimetic-src)
set(qd_mimetic_dir ${qd_mimetic_root}/mimetic-0.9.8)
set(qd_stamp ${qd_mimetic_root}/.stamp)
set(qd_old_stamp "")
if(EXISTS ${qd_stamp})
  file(READ ${qd_stamp} qd_old_stamp)
endif()
if(NOT qd_old_stamp STREQUAL qd_stamp_text)
  message(STATUS "Unpacking and patching mimetic 0.9.8")
  file(REMOVE_RECURSE ${qd_mimetic_root})
  file(MAKE_DIRECTORY ${qd_mimetic_root})
  file(ARCHIVE_EXTRACT INPUT ${QD_MIMETIC_TARBALL} DESTINATION ${qd_mimetic_root})
  foreach(p ${qd_mimetic_patches})
    execute_process(
      COMMAND patch -p1 --batch --silent --no-backup-if-mismatch -i ${p}
      WORKING_DIRECTORY ${qd_mimetic_dir}
      RESULT_VARIABLE qd_rc)
    if(NOT qd_rc EQUAL 0)
      file(REMOVE_RECURSE ${qd_mimetic_root})
      message(FATAL_ERROR "mimetic: patch ${p} does not apply")
    endif()
  endforeach()
  file(WRITE ${qd_stamp} "${qd_stamp_text}")
endif()

file(GLOB_RECURSE qd_mimetic_sources ${qd_mimetic_dir}/mimetic/*.cxx)
list(FILTER qd_mimetic_sources EXCLUDE REGEX "/mimetic/os/")
# The Quoted-Printable codec's table: nothing calls that codec (the daemon's
# own quoted-printable codec reads and writes bodies).
list(FILTER qd_mimetic_sources EXCLUDE REGEX "/mimetic/codec/qp\\.cxx$")
add_library(qd_mimetic STATIC ${qd_mimetic_sources})
target_include_directories(qd_mimetic SYSTEM PUBLIC ${qd_mimetic_dir})
# Upstream code: its warnings are shown, never fatal.
target_compile_options(qd_mimetic PRIVATE -Wno-error)
target_compile_definitions(qd_mimetic PRIVATE VERSION="0.9.8")
# Upstream code: its many deprecation warnings are not ours to fix.
target_compile_options(qd_mimetic PRIVATE -w)
target_link_libraries(qd_mimetic PUBLIC Boost::locale ICU::uc)
