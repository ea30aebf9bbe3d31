# cmake -P script: stage an install, check what it holds, then configure,
# build and run the consumer project against it.
cmake_minimum_required(VERSION 3.25)

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

# A single-configuration build made without a build type has no
# configuration to name, and --config "" is refused.
set(config_args)
if(QEV_CONFIG)
    set(config_args --config ${QEV_CONFIG})
endif()

set(prefix ${QEV_WORK_DIR}/prefix)
set(consumer_build ${QEV_WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${QEV_WORK_DIR})

run_step("install" ${CMAKE_COMMAND} --install ${QEV_BUILD_DIR} --prefix ${prefix} ${config_args})

# Only the caller's headers are installed, and none of them reaches for a
# platform header that is not there.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
set(expected qev_sync/common/git.hpp qev_sync/common/git_dir.hpp qev_sync/common/settings_json.hpp
             qev_sync/common/settings_store.hpp qev_sync/common/sync.hpp qev_sync/common/sync_loop.hpp
             qev_sync/common/timestamp.hpp)
if(NOT headers STREQUAL expected)
    message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${expected}")
endif()
foreach(header ${headers})
    file(STRINGS ${prefix}/include/${header} includes REGEX "#include \"")
    foreach(line ${includes})
        if(NOT line MATCHES "#include \"common/(git|sync|settings_store|settings_json|timestamp)\\.hpp\"")
            message(FATAL_ERROR "${header} includes an uninstalled header: ${line}")
        endif()
    endforeach()
endforeach()

foreach(program qev-sync qev_roundtrip)
    if(NOT EXISTS ${prefix}/bin/${program}${QEV_EXE_SUFFIX})
        message(FATAL_ERROR "${program} is not installed in ${prefix}/bin")
    endif()
endforeach()
run_step("installed qev-sync --version" ${prefix}/bin/qev-sync --version)
if(NOT step_output MATCHES "^qev-sync [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "unexpected version output: ${step_output}")
endif()

# A consumer of an instrumented build (the sanitizer presets) is built the
# same way, or its link misses the sanitizer runtimes.
run_step("consumer configure" ${CMAKE_COMMAND} -S ${QEV_CONSUMER_SOURCE} -B ${consumer_build}
         -G ${QEV_GENERATOR} -DCMAKE_CXX_COMPILER=${QEV_CXX_COMPILER} -DCMAKE_BUILD_TYPE=${QEV_CONFIG}
         "-DCMAKE_CXX_FLAGS=${QEV_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${QEV_LINKER_FLAGS}"
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("consumer build" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})
# Multi-config generators put the program in a folder per configuration.
set(consumer_program ${consumer_build}/consumer${QEV_EXE_SUFFIX})
if(NOT EXISTS ${consumer_program})
    set(consumer_program ${consumer_build}/${QEV_CONFIG}/consumer${QEV_EXE_SUFFIX})
endif()
run_step("consumer run" ${consumer_program})
if(NOT step_output STREQUAL "state unset, first retry after 60s\n")
    message(FATAL_ERROR "unexpected consumer output: ${step_output}")
endif()
