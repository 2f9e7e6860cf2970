# Layers. Every folder of core/src and app/src is a library of its own, built
# from an explicit list of its sources, and links only the layers below it
# (ARCHITECTURE.md draws the graph). The build holds a layer to that:
#
# - A layer's headers are reached through a folder of its own in the build
#   tree, layers/<target>/<folder>/, which links to the headers of that source
#   folder and nothing else. That folder is the layer's only include folder,
#   and it reaches a source file only through the link of its target: a
#   source is compiled with the include folders of its own layer and of the
#   layers its target links (PUBLIC links also pass them on to the targets
#   that link this one). An #include of a layer that the target does not
#   link, one above it among them, fails with "No such file or directory".
# - A layer may link only layers declared before it, and the layers are
#   declared bottom up, so no link runs upward and none makes a cycle.
# - With NALVO_CHECK_HEADERS (the test command's main tree), every header of a
#   layer is also compiled on its own with what the layer offers the targets
#   that link it, its own folder and its PUBLIC links: a header that includes
#   a layer above, or one that its layer links PRIVATE only, fails there even
#   when the sources that include it belong to layers that could reach it.
#
#   nalvo_layer(<target> <source root> <folder>
#               [SOURCES <file>...] [PUBLIC <dependency>...] [PRIVATE <dependency>...])
#
# <folder> is the folder below <source root> ("db", "platform/gui"); SOURCES
# are file names in it, one a line, so that a new source file is one more
# line. A layer without sources (headers only) is an INTERFACE library, and
# then PUBLIC is all it may have. PUBLIC names what the layer's headers
# include, PRIVATE what only its sources do. A dependency of the project's own
# (a name without "::") must be a layer declared earlier; the others are
# imported targets of the system's libraries.
#
# The programs around the layers (tests, benchmarks, tools) link the layers
# they use like any other target.
function(nalvo_layer target root folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "SOURCES;PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nalvo_layer(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(declared GLOBAL PROPERTY NALVO_LAYERS)
  foreach(dependency IN LISTS arg_PUBLIC arg_PRIVATE)
    if(NOT dependency MATCHES "::" AND NOT dependency IN_LIST declared)
      message(FATAL_ERROR "nalvo_layer(${target}) links ${dependency}, which is not a layer declared "
                          "before it: a layer links only the layers below it")
    endif()
  endforeach()

  # The layer's include folder, made again at every configuration so that it
  # holds exactly the headers the source folder holds now (the glob makes the
  # build configure again when a header is added or removed).
  set(view ${PROJECT_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${root}/${folder}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${view}/${folder}/${name} SYMBOLIC)
  endforeach()

  if(arg_SOURCES)
    list(TRANSFORM arg_SOURCES PREPEND ${root}/${folder}/)
    add_library(${target} STATIC ${arg_SOURCES})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  else()
    if(arg_PRIVATE)
      message(FATAL_ERROR "nalvo_layer(${target}): a layer without sources has no PRIVATE links")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE ${arg_PUBLIC})
  endif()
  set_property(GLOBAL APPEND PROPERTY NALVO_LAYERS ${target})

  if(NALVO_CHECK_HEADERS AND headers)
    set(checks)
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      set(check ${PROJECT_BINARY_DIR}/layer-header-checks/${target}/${name}.cpp)
      file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${folder}/${name}\"\n")
      list(APPEND checks ${check})
    endforeach()
    add_library(${target}_headers OBJECT ${checks})
    target_link_libraries(${target}_headers PRIVATE ${target})
  endif()
endfunction()

# nalvo_layer_headers(<target> <layer>...): compiles <target> with the include
# folders of these layers without linking them, for a program that builds a
# few of their sources into itself to stay clear of the rest (the PDF helper,
# the executable).
function(nalvo_layer_headers target)
  get_property(declared GLOBAL PROPERTY NALVO_LAYERS)
  foreach(layer IN LISTS ARGN)
    if(NOT layer IN_LIST declared)
      message(FATAL_ERROR "nalvo_layer_headers(${target}): ${layer} is not a layer")
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/layers/${layer})
  endforeach()
endfunction()
