# Shorter clean builds. The sources of a folder are compiled in groups (a
# unity build), so that the headers, templates and inline code they share are
# compiled once per group instead of once per file; the tests also share
# precompiled headers (GoogleTest, the JSON library, fmt, the standard
# library). Call plinva_build_faster(target ...) where a target is made.
#
# Which files share a group: those of one target and one folder, in name
# order, PLINVA_UNITY_GROUP_SIZE at a time; adding, moving or renaming a file
# only regroups its own folder. A file compiles alone when it
#   - defines a macro (it may configure a header it includes, or would leak
#     into the next file: stb, PCRE2, ONNX Runtime's manual init),
#   - includes a header of PLINVA_UNITY_ALONE_INCLUDES (Xlib's macros),
#   - has compile options, flags or definitions of its own,
#   - is listed in PLINVA_UNITY_ALONE below (path from the project's root), or
#     has SKIP_UNITY_BUILD_INCLUSION set where its target is made:
#       set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Files of a group that clash (helpers of one name in anonymous namespaces, a
# using-directive that makes a later file's call ambiguous) do not break the
# build: tools/unity_compile.sh then compiles that group's files one by one
# and prints a note naming the group. Rename what clashes, or list the file
# below, to get the group's speed back.
#
# -DPLINVA_UNITY_BUILD=OFF -DPLINVA_PRECOMPILE_HEADERS=OFF compiles every file
# on its own as written (to check that each includes what it uses); either way
# compile_commands.json lists every source with the command that compiles it
# on its own (tools/expand_compile_commands.py).

option(PLINVA_UNITY_BUILD "Compile the sources of a folder in groups (unity build)" ON)
option(PLINVA_PRECOMPILE_HEADERS "Precompile the heavy third-party headers" ON)
set(PLINVA_UNITY_GROUP_SIZE 8 CACHE STRING "Most source files compiled together in one group")

# Headers whose macros (Xlib's Bool, Status, None, ...) would reach the next
# file of a group: a file that includes one compiles alone. The test support
# headers that include Xlib are named x_*.hpp or x11_*.hpp.
set(PLINVA_UNITY_ALONE_INCLUDES "X11/|gdk/gdkx\\.h|support/x(11)?_[a-z0-9_]*\\.hpp")
# Files that compile alone because they clash with a file of their group
# (what clashes, and with which file).
set(PLINVA_UNITY_ALONE
  src/history/output_removal.cpp                 # errno_text (output_paths.cpp)
  src/history/output_staging.cpp                 # errno_text (output_paths.cpp)
  src/platform/linux/atspi_browser_tabs.cpp      # kWalkLimit, kWalkTime (atspi_accessibility.cpp)
  src/processing/provider_batch_http.cpp         # kAliyunKeyMissing, trimmed (benchmark.cpp)
  src/total_recall/learning_dictionary.cpp       # contains, is_draft (learning_inputs/knowledge.cpp)
  src/total_recall/learning_records.cpp          # agent_dir (learning_files.cpp)
  tests/agent/runner_parts_test.cpp              # tool_call (run_persist_test.cpp)
  tests/agent/tool_calls_test.cpp                # process_threads (runner_loop_test.cpp)
  tests/agent/tools/outside_content_test.cpp     # put (other tool tests)
  tests/ai/member_correction_test.cpp            # write_memory_file (commands_test.cpp)
  tests/ai/providers/clients_test.cpp            # kSigningKey (client_rules_test.cpp)
  tests/asr/cloud/elevenlabs_asr_test.cpp        # parse_server_event (aliyun_qwen_asr_test.cpp)
  tests/asr/cloud/soniox_asr_test.cpp            # kStreamClosed (other services' tests)
  tests/asr/onnx_adapter_test.cpp                # Events (model_manager_test.cpp)
  tests/chat/session_test.cpp                    # json (a namespace here, nlohmann's in other tests)
  tests/chat/transcript_repair_test.cpp          # json (streaming_test.cpp: nlohmann's)
  tests/chat/types_test.cpp                      # json (turn_texts_test.cpp: nlohmann's)
  tests/config/llm_catalog_test.cpp              # K (hotkey_test.cpp)
  tests/history/transcription_store_test.cpp     # run_record (transcription_records_test.cpp)
  tests/learning/learning_run_test.cpp           # kStart (auto_learning_loop_test.cpp)
  tests/platform/linux/local_codex_e2e_test.cpp  # history, first_record_status (assistant_e2e_test.cpp)
  tests/post/voice_assistant_test.cpp            # kTrigger (assistant_gates_test.cpp)
  tests/processing/retry_test.cpp                # ScriptedStream, ScriptedAdapter (benchmark_test.cpp)
  tests/total_recall/activity_context_test.cpp   # focus, kT (capture_decisions/episodes_test.cpp)
  tests/total_recall/learning_inputs_test.cpp    # event (learning_dictionary_test.cpp)
  tests/total_recall/timeline_test.cpp           # write (other recall tests)
)

# Every C++ compile goes through the grouped build's launcher, then the
# compiler cache where there is one.
find_program(CCACHE_PROGRAM ccache)
set(CMAKE_CXX_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/tools/unity_compile.sh" ${CCACHE_PROGRAM})
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# The headers that every test includes, directly or through our headers. The
# core's sources gain nothing from precompiled headers once they are grouped
# (g++ loads the 100 MB that the JSON library alone makes of them about as
# fast as it parses the headers once per group); the tests' do. GoogleMock is
# left out: two tests use it, and every test would pay for loading it.
set(PLINVA_PCH_TESTS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>)

# Groups the sources of `target` (see above) and gives it precompiled headers:
# its own, made of the list HEADERS, or those of the target REUSE, which must
# be compiled with the same flags (g++ ignores them otherwise).
function(plinva_build_faster target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "REUSE" "HEADERS")
  if(PLINVA_PRECOMPILE_HEADERS)
    if(arg_REUSE)
      target_precompile_headers(${target} REUSE_FROM ${arg_REUSE})
    elseif(arg_HEADERS)
      target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
    endif()
  endif()
  if(PLINVA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # g++ spares the main file this warning (a type of its anonymous namespace
    # in a class of its own), as only a header can break the rule; in a group
    # every source is an included file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # The properties of single sources may still be set after this call (or in
  # another folder: fuzz/): look at them once everything is configured.
  # (A deferred call reads its arguments when it runs: pass the values.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
    CALL _plinva_group_sources [[${target}]] [[${CMAKE_CURRENT_SOURCE_DIR}]])")
endfunction()

function(_plinva_group_sources target dir)
  get_target_property(sources ${target} SOURCES)
  set(paths "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    if(path MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND paths "${path}")
    endif()
  endforeach()
  list(SORT paths)
  set(alone_pattern "^[ \t]*#[ \t]*(define[ \t]|include[ \t]*[<\"](${PLINVA_UNITY_ALONE_INCLUDES}))")
  foreach(path IN LISTS paths)
    # The file's place in its folder counts every file, so that a file
    # compiled alone does not regroup the others.
    cmake_path(GET path PARENT_PATH folder)
    cmake_path(RELATIVE_PATH folder BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    string(MAKE_C_IDENTIFIER "${relative}" folder)
    if(NOT DEFINED n_${folder})
      set(n_${folder} 0)
    endif()
    math(EXPR group "${n_${folder}} / ${PLINVA_UNITY_GROUP_SIZE}")
    math(EXPR n_${folder} "${n_${folder}} + 1")

    set(own "")
    foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_FLAGS)
      get_source_file_property(value "${path}" DIRECTORY "${dir}" ${property})
      if(value)
        list(APPEND own "${value}")
      endif()
    endforeach()
    if(own)
      # A header precompiled with other flags can crash the compiler (g++ 12
      # with -O3), or is not used at all (sanitizers). Such a file is never
      # grouped either.
      set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    if(NOT PLINVA_UNITY_BUILD)
      continue()
    endif()
    # Generated sources (the embedded files: data, nothing to share) compile alone.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE file)
    get_source_file_property(skip "${path}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(definitions "${path}" DIRECTORY "${dir}" COMPILE_DEFINITIONS)
    if(generated OR skip OR definitions OR NOT EXISTS "${path}" OR file IN_LIST PLINVA_UNITY_ALONE)
      continue()
    endif()
    file(STRINGS "${path}" alone REGEX "${alone_pattern}" LIMIT_COUNT 1)
    if(alone)
      set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES UNITY_GROUP "${folder}_${group}")
  endforeach()
endfunction()

# compile_commands.json lists every source on its own, with the command that
# compiles it without groups or precompiled headers (editors, clang tools).
function(_plinva_expand_compile_commands)
  if(NOT CMAKE_EXPORT_COMPILE_COMMANDS OR NOT (PLINVA_UNITY_BUILD OR PLINVA_PRECOMPILE_HEADERS))
    return()
  endif()
  if(NOT PLINVA_PYTHON)
    find_program(PLINVA_PYTHON NAMES python3 REQUIRED)
  endif()
  set(database "${PROJECT_BINARY_DIR}/compile_commands.json")
  set(stamp "${PROJECT_BINARY_DIR}/CMakeFiles/compile_commands.stamp")
  set(script "${PROJECT_SOURCE_DIR}/tools/expand_compile_commands.py")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${PLINVA_PYTHON} "${script}" "${database}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${database}" "${script}"
    COMMENT "Listing every source in compile_commands.json")
  add_custom_target(plinva_compile_commands ALL DEPENDS "${stamp}")
endfunction()
cmake_language(DEFER CALL _plinva_expand_compile_commands)
