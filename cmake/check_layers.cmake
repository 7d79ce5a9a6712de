# The layer rule of backend/ (backend/README.md), checked over the includes of every product file:
# a layer's code includes headers only of its own folder and of the layers before it in
# KESTO_LAYERS; the files at the top of backend/ (settings, text, files) include no layer; and a
# header in a layer folder that only tests include belongs beside the tests, not in the product.
#
# Runs when CMake configures (included by backend/CMakeLists.txt) and as the CTest line
# "backend_layers" on every test run (cmake -DKESTO_BACKEND_DIR=... -P this file), so an upward
# include added to an existing file fails `make test` without a new configure.

set(KESTO_LAYERS telemetry http net store security parser enrich llm agents demo api)

# The backend headers that `file` includes ("net/retry.h", ...), into `out`.
function(kesto_includes_of file out)
  file(STRINGS ${file} lines REGEX "^#include \"[a-z_]+/")
  set(headers "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([a-z_]+/[^\"]+)\".*" "\\1" header "${line}")
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(kesto_check_layers backend_dir)
  set(problems "")
  set(product_includes "")
  foreach(layer IN LISTS KESTO_LAYERS)
    list(FIND KESTO_LAYERS ${layer} rank)
    file(GLOB layer_files ${backend_dir}/${layer}/*.cpp ${backend_dir}/${layer}/*.h)
    list(FILTER layer_files EXCLUDE REGEX "_test\\.cpp$")
    foreach(f IN LISTS layer_files)
      kesto_includes_of(${f} headers)
      list(APPEND product_includes ${headers})
      foreach(header IN LISTS headers)
        string(REGEX REPLACE "/.*" "" used "${header}")
        list(FIND KESTO_LAYERS ${used} used_rank)
        if(used_rank GREATER rank)
          list(APPEND problems "${f}: the ${layer} layer includes ${used}/, a layer above it")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # The bottom files and the assembly above every layer.
  file(GLOB top_files ${backend_dir}/*.cpp ${backend_dir}/*.h)
  list(FILTER top_files EXCLUDE REGEX "_test\\.cpp$")
  foreach(f IN LISTS top_files)
    kesto_includes_of(${f} headers)
    list(APPEND product_includes ${headers})
    foreach(header IN LISTS headers)
      get_filename_component(name ${f} NAME)
      if(NOT name MATCHES "^(app\\.(cpp|h)|main\\.cpp)$")
        list(APPEND problems "${f}: a file below every layer includes ${header}")
      endif()
    endforeach()
  endforeach()
  file(GLOB tool_files ${backend_dir}/tools/*.cpp)
  foreach(f IN LISTS tool_files)
    kesto_includes_of(${f} headers)
    list(APPEND product_includes ${headers})
  endforeach()
  # Headers of a layer folder that no product file includes are the tests' own.
  foreach(layer IN LISTS KESTO_LAYERS)
    file(GLOB headers RELATIVE ${backend_dir} ${backend_dir}/${layer}/*.h)
    foreach(h IN LISTS headers)
      list(FIND product_includes ${h} used)
      if(used EQUAL -1)
        list(APPEND problems "${backend_dir}/${h}: only tests include it; it belongs in tests/support")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n" text)
    message(FATAL_ERROR "${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kesto_check_layers(${KESTO_BACKEND_DIR})
  message(STATUS "backend layers: every include keeps to the layer order")
endif()
