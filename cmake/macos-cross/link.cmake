# The link step of the macOS cross-check (cmake/macos-cross.cmake), run as
#   cmake -DZIG=.. -DTARGET=.. -DZIG_GLOBAL_CACHE_DIR=.. -DZIG_LOCAL_CACHE_DIR=..
#         -DABSENT=DIR -DOUTPUT=FILE -P link.cmake -- LINKER ARGUMENTS...
# zig links the objects and archives against the stubs of libSystem for the deployment
# target. Four libraries it does not have: libc++ (zig would build its own, for minutes),
# libcurl, CoreFoundation and Security (their placeholders under ABSENT and every
# -framework are left out). A symbol of those four may stay unresolved; any other (a
# function of the project that the APPLE build does not define, a system call libSystem
# lacks at the deployment target) or any other error of the linker fails the step. OUTPUT
# then names the symbols left to those libraries: there is no executable to run.

# The linker's arguments: everything after "--".
set(args)
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()

set(kept)
set(drop_next FALSE)
foreach(a IN LISTS args)
  if(drop_next)
    set(drop_next FALSE)
  elseif(a STREQUAL "-framework")
    set(drop_next TRUE)
  else()
    get_filename_component(full "${a}" ABSOLUTE)
    if(NOT full MATCHES "^${ABSENT}/")  # else a placeholder for a library the toolchain lacks
      list(APPEND kept "${a}")
    endif()
  endif()
endforeach()

set(ENV{ZIG_GLOBAL_CACHE_DIR} "${ZIG_GLOBAL_CACHE_DIR}")
set(ENV{ZIG_LOCAL_CACHE_DIR} "${ZIG_LOCAL_CACHE_DIR}")
# zig cc, not zig c++: the C driver links no libc++ of its own.
execute_process(COMMAND "${ZIG}" cc -target ${TARGET} ${kept} -o ${OUTPUT}.linked
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE ${OUTPUT}.linked)

set(left)
set(refused)
string(REPLACE "\n" ";" lines "${out}${err}")
foreach(line IN LISTS lines)
  if(line MATCHES "^error\\(link\\): undefined reference to symbol '([^']+)'$")
    set(symbol "${CMAKE_MATCH_1}")
    # Mach-O names carry a leading underscore: __ZNSt... is the C++ name _ZNSt...
    if(symbol MATCHES "^__Z(NK?|T[VIS]N?)?St"                  # namespace std (libc++)
       OR symbol MATCHES "^__ZT[VIS]N10__cxxabiv1"             # type information (libc++abi)
       OR symbol MATCHES "^__Z(nw|na|dl|da)"                   # operators new and delete
       OR symbol MATCHES "^(___cxa_|___gxx_personality_v0$|__Unwind_)"
       OR symbol MATCHES "^_curl_"                             # libcurl
       OR symbol MATCHES "^(_CF[A-Z]|_kCF|___CFConstantStringClassReference$)"  # CoreFoundation
       OR symbol MATCHES "^_Sec[A-Z]")                         # Security
      list(APPEND left "${symbol}")
    else()
      list(APPEND refused "${symbol}")
    endif()
  elseif(line MATCHES "^error\\(link\\):   first referenced in " OR
         line STREQUAL "error: UndefinedSymbolReference" OR line STREQUAL "")
  else()
    list(APPEND refused "${line}")
  endif()
endforeach()

if(refused OR (NOT status EQUAL 0 AND NOT left))
  if(NOT refused)
    set(refused "${out}${err}")
  endif()
  list(JOIN refused "\n  " shown)
  message(FATAL_ERROR
          "${OUTPUT} for ${TARGET}: defined nowhere in the macOS build, nor in libSystem, "
          "libc++, libcurl, CoreFoundation or Security (or the linker failed otherwise):\n  ${shown}")
endif()
if(status EQUAL 0)
  # Nothing was left unresolved: the whole program linked.
  file(WRITE ${OUTPUT} "linked for ${TARGET}\n")
else()
  list(REMOVE_DUPLICATES left)
  list(LENGTH left count)
  list(JOIN left "\n" names)
  file(WRITE ${OUTPUT}
       "linked for ${TARGET} but for ${count} symbols of libc++, libcurl, CoreFoundation and Security:\n${names}\n")
endif()
