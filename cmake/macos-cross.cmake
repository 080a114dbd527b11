# Compiles the macOS build on Linux, for one Mac architecture, against Apple's libSystem
# headers and libc++ as the zig toolchain carries them (scripts/bootstrap installs it):
# every translation unit that the APPLE branch of the build compiles, for the deployment
# target of the real build (CMAKE_OSX_DEPLOYMENT_TARGET, set in the top CMakeLists.txt),
# so that a call or a libc++ feature newer than that minimum fails to compile here.
#
# Executables go through macos-cross/link.cmake instead of a real link: it resolves them
# against libSystem's stubs and accepts only the symbols of the libraries that the
# toolchain lacks (libc++, libcurl, CoreFoundation, Security) as unresolved.
#
#   MACOS_CROSS_ARCH  arm64 or x86_64 (set by the macos-cross-* presets)
#   MACOS_CROSS_ZIG   the zig executable (default: where scripts/bootstrap puts it)
set(CMAKE_SYSTEM_NAME Darwin)
# Configure checks read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_CROSS_ARCH MACOS_CROSS_ZIG)
set(CMAKE_SYSTEM_PROCESSOR ${MACOS_CROSS_ARCH})

if(MACOS_CROSS_ARCH STREQUAL "arm64")
  set(macos_cross_cpu aarch64)
elseif(MACOS_CROSS_ARCH STREQUAL "x86_64")
  set(macos_cross_cpu x86_64)
else()
  message(FATAL_ERROR "MACOS_CROSS_ARCH must be arm64 or x86_64, not '${MACOS_CROSS_ARCH}'")
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is not set")
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(macos_cross_cache "$ENV{XDG_CACHE_HOME}/morrowfen")
else()
  set(macos_cross_cache "$ENV{HOME}/.cache/morrowfen")
endif()
set(MACOS_CROSS_ZIG "${macos_cross_cache}/zig-linux-x64-0.11.0/zig" CACHE FILEPATH
    "The zig executable of the macOS cross-check")
if(NOT EXISTS "${MACOS_CROSS_ZIG}")
  message(FATAL_ERROR "No zig at ${MACOS_CROSS_ZIG}: run scripts/bootstrap")
endif()

# zig takes the deployment target from the version in its target name alone (it ignores
# -mmacosx-version-min), and needs two parts at least: "13" is refused, "13.0" is not.
set(macos_cross_version ${CMAKE_OSX_DEPLOYMENT_TARGET})
if(NOT macos_cross_version MATCHES "\\.")
  string(APPEND macos_cross_version ".0")
endif()
set(macos_cross_target ${macos_cross_cpu}-macos.${macos_cross_version})

# zig keeps its caches under the home directory unless told otherwise, and CI may have no
# usable one. The global cache (what zig builds once for a target) is kept beside the
# toolchain; each build directory has its own local cache.
set(macos_cross_zig_env
    "ZIG_GLOBAL_CACHE_DIR=${macos_cross_cache}/zig-cache"
    "ZIG_LOCAL_CACHE_DIR=${CMAKE_BINARY_DIR}/zig-cache")
set(ENV{ZIG_GLOBAL_CACHE_DIR} "${macos_cross_cache}/zig-cache")
set(ENV{ZIG_LOCAL_CACHE_DIR} "${CMAKE_BINARY_DIR}/zig-cache")

foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER "${MACOS_CROSS_ZIG}")
  set(CMAKE_${lang}_COMPILER_TARGET ${macos_cross_target})
  set(CMAKE_${lang}_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env ${macos_cross_zig_env})
endforeach()
set(CMAKE_C_COMPILER_ARG1 cc)
set(CMAKE_CXX_COMPILER_ARG1 c++)
# Archives through zig's own ar and ranlib (LLVM's), which index Mach-O objects.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${MACOS_CROSS_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${MACOS_CROSS_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${MACOS_CROSS_ZIG}\" ranlib <TARGET>")
endforeach()

# Declarations of what the toolchain lacks (sys/xattr.h, CoreFoundation, Security), after
# every directory of the toolchain's own, so that they never stand in for a header it has.
set(macos_cross_dir ${CMAKE_CURRENT_LIST_DIR}/macos-cross)
set(CMAKE_C_FLAGS_INIT "-idirafter ${macos_cross_dir}/include")
# The toolchain's libc++ is built without Apple's availability markup; turning it on makes
# a libc++ feature that Apple's libc++ lacks at the deployment target fail as it does on a
# Mac. The forced header brings the markup of floating-point std::to_chars up to Apple's.
set(CMAKE_CXX_FLAGS_INIT
    "-idirafter ${macos_cross_dir}/include -U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS -include ${macos_cross_dir}/libcxx_availability.h")

# Configure checks compile without linking (a link needs the real libraries). CMake's probe
# of the compiler's ABI passes -Wl,-v, which zig refuses ("Detecting ... ABI info -
# failed"); the one thing the build needs from it is the pointer size.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_SIZEOF_VOID_P 8)

# libcurl: Debian's headers, copied so that nothing else of /usr/include comes with them,
# and a placeholder for the library, which link.cmake leaves out.
find_path(macos_cross_curl_headers curl/curl.h
          PATHS /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu /usr/include
          NO_DEFAULT_PATH NO_CACHE)
if(NOT macos_cross_curl_headers)
  message(FATAL_ERROR "No curl/curl.h: install libcurl4-openssl-dev (scripts/bootstrap)")
endif()
file(COPY ${macos_cross_curl_headers}/curl DESTINATION ${CMAKE_BINARY_DIR}/macos-cross/include)
set(CURL_INCLUDE_DIR ${CMAKE_BINARY_DIR}/macos-cross/include CACHE PATH "" FORCE)
set(macos_cross_absent ${CMAKE_BINARY_DIR}/macos-cross/absent)
if(NOT EXISTS ${macos_cross_absent}/libcurl.4.dylib)
  file(WRITE ${macos_cross_absent}/libcurl.4.dylib "stands for the system's libcurl\n")
endif()
set(CURL_LIBRARY ${macos_cross_absent}/libcurl.4.dylib CACHE FILEPATH "" FORCE)
set(CURL_NO_CURL_CMAKE ON)

set(CMAKE_FIND_ROOT_PATH ${macos_cross_absent})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "\"${CMAKE_COMMAND}\" \"-DZIG=${MACOS_CROSS_ZIG}\" -DTARGET=${macos_cross_target} \"-DZIG_GLOBAL_CACHE_DIR=${macos_cross_cache}/zig-cache\" \"-DZIG_LOCAL_CACHE_DIR=${CMAKE_BINARY_DIR}/zig-cache\" \"-DABSENT=${macos_cross_absent}\" -DOUTPUT=<TARGET> -P \"${macos_cross_dir}/link.cmake\" -- <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES>")
endforeach()

# The static analyzer over the macOS sources, once every target exists. (CMake reads this
# file more than once in a first configure.)
include(${macos_cross_dir}/analyze.cmake)
get_property(macos_cross_deferred GLOBAL PROPERTY MACOS_CROSS_ANALYSIS_DEFERRED)
if(NOT macos_cross_deferred)
  set_property(GLOBAL PROPERTY MACOS_CROSS_ANALYSIS_DEFERRED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL macos_cross_analyze)
endif()
