# cmake -P script, in two steps.
#   QEV_STEP=stage: install the build into a private prefix and check what it
#     holds (headers, programs, the pkg-config file).
#   QEV_STEP=consume: configure, build and run the consumer project with
#     QEV_CXX_COMPILER, against that prefix (find_package) or, with
#     QEV_SOURCE_DIR, against the sources (add_subdirectory).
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

set(prefix ${QEV_PACKAGE_DIR}/prefix)
set(expected_headers qev_sync/editor_files.hpp qev_sync/git.hpp qev_sync/qev_sync.hpp qev_sync/report.hpp
                     qev_sync/settings.hpp qev_sync/sync.hpp qev_sync/sync_loop.hpp qev_sync/timestamp.hpp
                     qev_sync/version.hpp)

if(QEV_STEP STREQUAL "stage")
    file(REMOVE_RECURSE ${QEV_PACKAGE_DIR})
    run_step("install" ${CMAKE_COMMAND} --install ${QEV_BUILD_DIR} --prefix ${prefix} ${config_args})

    # Only the caller's headers are installed; they include nothing but
    # each other and the standard library, so no internal or third-party
    # header is needed to use them.
    file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
    list(SORT headers)
    if(NOT headers STREQUAL expected_headers)
        message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${expected_headers}")
    endif()
    foreach(header ${headers})
        file(STRINGS ${prefix}/include/${header} includes REGEX "#include")
        foreach(line ${includes})
            if(line MATCHES "#include [<\"]([^>\"]+)[>\"]")
                set(included ${CMAKE_MATCH_1})
                if(NOT included IN_LIST headers AND NOT included MATCHES "^[a-z_]+$")
                    message(FATAL_ERROR "${header} includes a header that is not the package's: ${line}")
                endif()
            endif()
        endforeach()
    endforeach()

    # The command, and not the verification program unless asked for.
    file(GLOB programs RELATIVE ${prefix}/bin ${prefix}/bin/*)
    if(NOT programs STREQUAL "qev-sync${QEV_EXE_SUFFIX}")
        message(FATAL_ERROR "installed programs: ${programs}\nexpected: qev-sync${QEV_EXE_SUFFIX}")
    endif()
    run_step("installed qev-sync --version" ${prefix}/bin/qev-sync --version)
    if(NOT step_output MATCHES "^qev-sync [0-9]+\\.[0-9]+\\.[0-9]+\n$")
        message(FATAL_ERROR "unexpected version output: ${step_output}")
    endif()

    # The systemd user unit runs the qev-sync of the prefix it was
    # installed to, not the one the build was configured for.
    if(NOT QEV_EXE_SUFFIX)
        set(unit ${prefix}/lib/systemd/user/qev-sync@.service)
        if(NOT EXISTS ${unit})
            message(FATAL_ERROR "no systemd user unit at ${unit}")
        endif()
        file(STRINGS ${unit} exec_start REGEX "^ExecStart=")
        string(FIND "${exec_start}" "ExecStart=${prefix}/bin/qev-sync " at)
        if(NOT at EQUAL 0)
            message(FATAL_ERROR "the installed unit runs another qev-sync: ${exec_start}")
        endif()
    endif()

    # pkg-config finds the headers and the library where they were put,
    # whatever the prefix.
    find_program(pkg_config pkg-config)
    if(pkg_config)
        set(ENV{PKG_CONFIG_PATH} ${prefix}/${QEV_LIBDIR}/pkgconfig)
        run_step("pkg-config --modversion" ${pkg_config} --modversion qev_sync)
        if(NOT step_output STREQUAL "${QEV_VERSION}\n")
            message(FATAL_ERROR "pkg-config version: ${step_output}")
        endif()
        run_step("pkg-config --cflags --libs" ${pkg_config} --cflags --libs qev_sync)
        string(STRIP "${step_output}" step_output)
        string(REGEX REPLACE "[ \n]+" ";" words "${step_output}")
        foreach(word ${words})
            if(word MATCHES "^-I(.+)")
                set(cflags_dir ${CMAKE_MATCH_1})
            elseif(word MATCHES "^-L(.+)")
                set(libs_dir ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(NOT EXISTS ${cflags_dir}/qev_sync/sync.hpp OR NOT EXISTS ${libs_dir}/libqev_sync.a
           OR NOT "-lqev_sync" IN_LIST words OR NOT "-pthread" IN_LIST words)
            message(FATAL_ERROR "pkg-config flags that miss the package: ${step_output}")
        endif()
    endif()
    return()
endif()

set(consumer_build ${QEV_WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${QEV_WORK_DIR})
# Every installed header, named as a caller includes it.
string(REPLACE ";" "\\;" caller_headers "${expected_headers}")
if(QEV_SOURCE_DIR)
    # Taken in from its sources, the project builds no tests and no
    # benchmarks, so it must not even look for their libraries.
    set(source_args -DQEV_SOURCE_DIR=${QEV_SOURCE_DIR}
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
    set(include_dir ${QEV_SOURCE_DIR}/include)
else()
    set(source_args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
    set(include_dir ${prefix}/include)
endif()
# A consumer of an instrumented build (the sanitizer presets) is built the
# same way, or its link misses the sanitizer runtimes.
run_step("consumer configure" ${CMAKE_COMMAND} -S ${QEV_CONSUMER_SOURCE} -B ${consumer_build}
         -G ${QEV_GENERATOR} -DCMAKE_CXX_COMPILER=${QEV_CXX_COMPILER} -DCMAKE_BUILD_TYPE=${QEV_CONFIG}
         "-DCMAKE_CXX_FLAGS=${QEV_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${QEV_LINKER_FLAGS}"
         -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DQEV_HEADERS=${caller_headers}" ${source_args})
# From the sources, only the consumer's objects are built: the library would
# be built again as the build under test built it, which costs minutes on a
# small machine and shows nothing new.
if(QEV_SOURCE_DIR)
    set(target consumer_objects)
else()
    set(target consumer)
endif()
run_step("consumer build" ${CMAKE_COMMAND} --build ${consumer_build} --target ${target} ${config_args})

# The warnings the consumer was built with reached the package's headers.
file(READ ${consumer_build}/compile_commands.json commands)
string(FIND "${commands}" "-I${include_dir}" plain)
string(FIND "${commands}" "-isystem ${include_dir}" shielded)
if(plain EQUAL -1 OR NOT shielded EQUAL -1)
    message(FATAL_ERROR "${include_dir} is not a plain include directory of the consumer:\n${commands}")
endif()

if(QEV_SOURCE_DIR)
    return()
endif()
# Multi-config generators put the program in a folder per configuration.
set(consumer_program ${consumer_build}/consumer${QEV_EXE_SUFFIX})
if(NOT EXISTS ${consumer_program})
    set(consumer_program ${consumer_build}/${QEV_CONFIG}/consumer${QEV_EXE_SUFFIX})
endif()
run_step("consumer run" ${consumer_program})
string(CONCAT expected_output "qev_sync ${QEV_VERSION} (${QEV_VERSION}): 1970-01-01T00:00:00Z main: in-step "
       "{\"ts\":\"1970-01-01T00:00:00Z\",\"status\":\"in-step\",\"branch\":\"main\"}, first retry after 60s\n")
if(NOT step_output STREQUAL expected_output)
    message(FATAL_ERROR "unexpected consumer output: ${step_output}")
endif()
