# Runs clang's static analyzer (through zig, against the same headers) over every macOS
# source of the build, its findings errors: CoreFoundation's ownership rules (what a
# Create or Copy function returns is released once, what a Get function returns is not
# released), null and unix API misuse. Included by cmake/macos-cross.cmake, which defers
# macos_cross_analyze() to the end of the top directory, when every target exists.

function(macos_cross_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    macos_cross_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(macos_cross_analyze)
  get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
  if(in_try_compile)
    return()
  endif()
  macos_cross_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    set(macos_sources)
    foreach(s IN LISTS sources)
      if(s MATCHES "_macos\\.cpp$")
        get_filename_component(s "${s}" ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND macos_sources ${s})
      endif()
    endforeach()
    if(NOT macos_sources)
      continue()
    endif()
    # Compiled as the target compiles them; the "object" each makes is the analyzer's report.
    add_library(${t}_macos_analysis OBJECT ${macos_sources})
    target_include_directories(${t}_macos_analysis PRIVATE
                               $<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${t}_macos_analysis PRIVATE
                               $<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>)
    target_compile_options(${t}_macos_analysis PRIVATE
                           $<TARGET_PROPERTY:${t},COMPILE_OPTIONS>
                           --analyze -Xclang -analyzer-werror)
  endforeach()
endfunction()
