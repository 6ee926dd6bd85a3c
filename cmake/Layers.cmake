# The back end is built in parts: one static library per layer of src/ (the layers and
# their folders are read from src/layers.txt, the same file the include check reads), so a
# change re-archives its layer only and each part can keep its own settings.
#
# Units are compiled in unity batches: the templates every file uses (JSON, formatting,
# the standard containers, GoogleTest) are then instantiated once a batch instead of once
# a file, which is most of the compile work. Batches take their files round-robin across
# folders: files of different folders live in different namespaces, so their private
# helpers do not meet. Files that include C platform headers with macros (X11, GTK,
# GIO, WebKit, libsecret) are compiled alone, and so are the files that include Boost, whose
# headers alone cost more than a whole batch. cpp-httplib's header declares its classes only
# (Debian's package compiles them into its library), and it meets every other header in the
# batches well: each test file compiled alone for it redid the framework's templates that a
# batch shares, about five seconds a file.
option(QIR_UNITY "Compile in unity batches" ON)
# Product batches stay small, so that changing one file recompiles little (eight files of about
# two CPU-seconds each; two batches of four cost a third more than one of eight); test batches
# are larger, since most of their cost is the templates every test file instantiates again (one
# batch of 64 files took a sixth less processor time than two of 32, and 2.9 GB of compiler
# memory against 2.3).
# The test build compiles the product unoptimised, where the templates are most of a batch's
# work: there one batch of sixteen took a quarter less processor time than two of eight.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(QIR_UNITY_BATCH 16 CACHE STRING "Files per unity batch of the product libraries")
else()
  set(QIR_UNITY_BATCH 8 CACHE STRING "Files per unity batch of the product libraries")
endif()
set(QIR_UNITY_TEST_BATCH 64 CACHE STRING "Files per unity batch of the test program")
# A test batch takes its compiler up to about 3 GB: no more of them at once than the memory
# holds, however many jobs the build runs.
cmake_host_system_information(RESULT QIR_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR QIR_TEST_BATCH_JOBS "${QIR_MEMORY_MIB} / 3072")
if(QIR_TEST_BATCH_JOBS LESS 1)
  set(QIR_TEST_BATCH_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qir_test_batches=${QIR_TEST_BATCH_JOBS})

# One library per layer; the parts of a layer (indented "part" lines under it) are ordered by
# the include check alone and share their layer's library. A part may name a sub-folder
# (engines/tool_calls): its files are built once, with the layer of that part.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/layers.txt QIR_LAYER_LINES REGEX "^ *(layer|part) ")
set(QIR_LAYERS "")
set(QIR_LAYER_ALL_FOLDERS "")
foreach(line ${QIR_LAYER_LINES})
  if(line MATCHES "^layer ([a-z-]+):(.*)$")
    set(layer ${CMAKE_MATCH_1})
    set(folders "${CMAKE_MATCH_2}")
    list(APPEND QIR_LAYERS ${layer})
    set(QIR_LAYER_FOLDERS_${layer} "")
  elseif(line MATCHES "^ *part [a-z-]+:(.*)$")
    set(folders "${CMAKE_MATCH_1}")
  endif()
  string(STRIP "${folders}" folders)
  string(REPLACE " " ";" folders "${folders}")
  list(REMOVE_ITEM folders ".")
  list(APPEND QIR_LAYER_FOLDERS_${layer} ${folders})
  list(APPEND QIR_LAYER_ALL_FOLDERS ${folders})
endforeach()

# The .cpp files under `root` in the given folders, taken round-robin across the folders.
# A folder's files leave out those of the folders named after APART (and of the given
# folders) that lie inside it, which are taken with their own folder.
function(qir_interleaved_sources out root)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "APART")
  set(folders ${arg_UNPARSED_ARGUMENTS})
  set(longest 0)
  set(count 0)
  foreach(folder ${folders})
    file(GLOB_RECURSE files RELATIVE ${root} CONFIGURE_DEPENDS ${root}/${folder}/*.cpp)
    foreach(inner ${folders} ${arg_APART})
      if(inner MATCHES "^${folder}/")
        list(FILTER files EXCLUDE REGEX "^${inner}/")
      endif()
    endforeach()
    list(SORT files)
    list(TRANSFORM files PREPEND ${root}/)
    set(files_${count} ${files})
    math(EXPR count "${count} + 1")
    list(LENGTH files n)
    if(n GREATER longest)
      set(longest ${n})
    endif()
  endforeach()
  set(result "")
  if(longest GREATER 0)
    math(EXPR last "${longest} - 1")
    math(EXPR last_folder "${count} - 1")
    foreach(i RANGE ${last})
      foreach(f RANGE ${last_folder})
        list(LENGTH files_${f} n)
        if(i LESS n)
          list(GET files_${f} ${i} file)
          list(APPEND result ${file})
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Unity batches for a target, with the files that include platform C headers kept apart.
function(qir_unity target batch)
  if(NOT QIR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A batch includes its .cpp files, which GCC then takes for headers when a class of one of
  # them uses a type of its anonymous namespace; harmless here, since each class stays in its file.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.cpp$" AND EXISTS ${source})
      file(STRINGS ${source} platform REGEX "#include <(X11/|gtk/|gdk/|gio/|webkit2/|libsecret/|security/pam|boost/)")
      if(platform)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Unity batches of about equal cost for a target whose files are listed round-robin across
# folders (the test programs): the list is cut where the running total of the files' bytes
# passes each equal share, so that a batch is still a run of neighbouring files of the list
# (files of different folders) and no batch gathers more of the large files than its share.
# Cutting every `batch` files instead left batches from 28 to 49 seconds. An edit moves a cut
# only when it moves a file's middle across it, so it mostly recompiles its own batch.
function(qir_unity_balanced target batch)
  if(NOT QIR_UNITY)
    return()
  endif()
  qir_unity(${target} ${batch})
  get_target_property(sources ${target} SOURCES)
  set(units "")
  set(sizes "")
  set(total 0)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(apart ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(apart)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    file(SIZE ${path} size)
    list(APPEND units ${source})
    list(APPEND sizes ${size})
    math(EXPR total "${total} + ${size}")
  endforeach()
  list(LENGTH units count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR groups "(${count} + ${batch} - 1) / ${batch}")
  math(EXPR last "${count} - 1")
  set(before 0)
  foreach(i RANGE ${last})
    list(GET units ${i} source)
    list(GET sizes ${i} size)
    # The batch in whose share the file's middle lies.
    math(EXPR group "(${before} + ${size} / 2) * ${groups} / ${total}")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    math(EXPR before "${before} + ${size}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP JOB_POOL_COMPILE qir_test_batches)
endfunction()
