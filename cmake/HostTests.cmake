# The test programs, one executable per folder of Tests/, and how CTest runs their cases.
#
# CTest runs each program's cases in shards: processes that each run every Nth case (GoogleTest's
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), about TEST_CASES_PER_SHARD cases each, rather than a
# process per case. A process start under AddressSanitizer, with its shadow memory and the
# machine's user memory mapped, cost more CPU than most cases do. Cases run one after another in
# a shard as they do in a developer's run of the program; a failing case is named in its shard's
# output ("[  FAILED  ] Suite.Case"), and a leak by the test suite that left it
# (Tests/Support/LeakCheck.cpp). A case that needs a process of its own is listed with ALONE.
#
# The number of shards comes from the cases counted in the sources: lines that begin with TEST,
# TEST_F or TEST_P and a parenthesis (blanks allowed before it). Cases written otherwise (TYPED_TEST, a macro that makes
# tests) run in the shards but are not counted, and a folder in which no case is counted fails
# the configuration, naming the folder: a program with no shard would vanish from the build and
# from CTest without a word.
#
# The ThreadSanitizer configuration (SANITIZE=thread) runs the concurrency suites only (those whose
# name holds "Concurrency", as `ctest -R Concurrency` picked them): each program there is built
# from the folder's files that hold such a suite and its support files (those with no test), so
# that configuration compiles and links only what it runs; a folder without a concurrency suite
# has no program there.

set(TEST_CASES_PER_SHARD 24 CACHE STRING "Average number of test cases in one CTest shard")
# The test programs' own sources are compiled with -Og: GCC's -O2 with the sanitizers takes twice
# as long on their large test bodies, while the machine and the driver they drive, where a run
# spends its time, keep the build type's optimisation. To step through a test in a debugger,
# configure with -DTEST_SOURCES_OPTIONS=-O0 -DHOST_DEBUG_INFO=-g.
set(TEST_SOURCES_OPTIONS -Og CACHE STRING "Compiler options for the test programs' own sources")

set(TEST_SUPPORT_SOURCES ${CMAKE_SOURCE_DIR}/Tests/Support/Schedule.cpp ${CMAKE_SOURCE_DIR}/Tests/Support/LeakCheck.cpp)

set(_test_case_regex "^[ \t]*TEST(_F|_P)?[ \t]*\\(")
set(_concurrency_case_regex "^[ \t]*TEST(_F|_P)?[ \t]*\\([ \t]*[A-Za-z0-9_]*Concurrency")

# The sources of one test program, and an estimate of its cases (one per TEST, TEST_F or TEST_P).
function(_test_sources out_sources out_cases)
    set(kept "")
    set(cases 0)
    foreach(src ${ARGN})
        file(STRINGS ${src} all_cases REGEX "${_test_case_regex}")
        if(TESTS_CONCURRENCY_ONLY)
            file(STRINGS ${src} concurrency_cases REGEX "${_concurrency_case_regex}")
            if(all_cases AND NOT concurrency_cases)
                continue()
            endif()
            set(all_cases ${concurrency_cases})
        endif()
        list(APPEND kept ${src})
        list(LENGTH all_cases n)
        math(EXPR cases "${cases} + ${n}")
    endforeach()
    set(${out_sources} ${kept} PARENT_SCOPE)
    set(${out_cases} ${cases} PARENT_SCOPE)
endfunction()

# add_test_shards(<program> CASES <estimate> [PREFIX <name prefix>] [LABELS <label>]
#                 [ALONE <case>...] [ENVIRONMENT <VAR=value>...])
function(add_test_shards program)
    cmake_parse_arguments(ARG "" "CASES;PREFIX;LABELS" "ALONE;ENVIRONMENT" ${ARGN})
    set(filter "*")
    if(TESTS_CONCURRENCY_ONLY)
        set(filter "*Concurrency*")
    endif()
    set(exclude "")
    foreach(case ${ARG_ALONE})
        add_test(NAME ${ARG_PREFIX}${case} COMMAND ${program} --gtest_filter=${case})
        set_tests_properties(${ARG_PREFIX}${case} PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}"
                             ENVIRONMENT "${ARG_ENVIRONMENT}")
        string(APPEND exclude ":${case}")
    endforeach()
    if(exclude)
        set(filter "${filter}-${exclude}")
    endif()
    math(EXPR shards "(${ARG_CASES} + ${TEST_CASES_PER_SHARD} - 1) / ${TEST_CASES_PER_SHARD}")
    if(shards LESS 1)
        set(shards 1)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        set(name ${ARG_PREFIX}${program}.${n}of${shards})
        add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
        # A shard runs its cases one after another: its time-out is theirs together.
        set_tests_properties(${name} PROPERTIES TIMEOUT 1800 LABELS "${ARG_LABELS}" ENVIRONMENT
                             "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};${ARG_ENVIRONMENT}")
    endforeach()
endfunction()

# add_test_folder(<program> <folder> [<library>...]): the program of Tests/<folder>, its shards in
# the machine's default (fast) schedule, and the variable <program>_CASES for a second run.
function(add_test_folder name folder)
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${folder}/*.cpp)
    _test_sources(_srcs _cases ${_srcs})
    if(NOT _cases)
        if(NOT TESTS_CONCURRENCY_ONLY)
            message(FATAL_ERROR "Tests/${folder}: no case of ${name} is counted (lines beginning TEST, "
                                "TEST_F or TEST_P and a parenthesis; TYPED_TEST and cases a macro makes are "
                                "not counted), so the program would be neither built nor run")
        endif()
        return()
    endif()
    # Tests/Support/Schedule.cpp picks each test's machine schedule; LeakCheck.cpp names a leak's suite.
    add_executable(${name} ${_srcs} ${TEST_SUPPORT_SOURCES})
    target_link_libraries(${name} PRIVATE simmachine GTest::gtest GTest::gtest_main ${ARGN})
    target_compile_options(${name} PRIVATE ${TEST_SOURCES_OPTIONS})
    # Every test source includes GoogleTest's header: parsed once per program.
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
    # A shared library linked in (the ASIO driver) finds the machine's routines in the program.
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
    add_test_shards(${name} CASES ${_cases} LABELS ${folder} ALONE ${${name}_ALONE})
    set(${name}_CASES ${_cases} PARENT_SCOPE)
endfunction()

# The program's cases once more in the deterministic schedule (the concurrency suites stay
# parallel), so that every scenario also runs one thread at a time.
function(add_deterministic_run name folder)
    if(TARGET ${name})
        add_test_shards(${name} CASES ${${name}_CASES} PREFIX "deterministic:" LABELS ${folder}
                        ALONE ${${name}_ALONE} ENVIRONMENT SIM_SCHEDULE=deterministic)
    endif()
endfunction()
