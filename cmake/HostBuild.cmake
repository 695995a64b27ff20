# Host build: the deliverables' sources compiled against Platform/ and linked into the
# simulated machine of Sim/. Every test, fuzzer, benchmark and the demonstration run here.

# SANITIZE: "address" (ASan + UBSan, the test configuration), "thread" (TSan) or "none".
set(SANITIZE "address" CACHE STRING "Sanitizer configuration: address, thread or none")

# Wide characters are UTF-16 as on Windows: every host object is compiled with a 16-bit
# wchar_t, and no host object may call the C or C++ library's wide-character functions
# (they assume a 32-bit wchar_t). scripts/check-wide-chars.sh enforces the second half.
# Debugging information: line tables (-g1) by default, after the build type's -g. A sanitizer's
# report, a profile and a crash's backtrace need no more (each frame's function, file and line),
# and GCC then compiles a third faster; to inspect variables in a debugger, configure with
# -DHOST_DEBUG_INFO=-g (docs/testing.md).
set(HOST_DEBUG_INFO -g1 CACHE STRING "Debugging information option of the host build (-g1 or -g)")
set(HOST_COMMON_FLAGS -fshort-wchar -Wall -Wextra -Werror -Wno-multichar ${HOST_DEBUG_INFO})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The MFC subset's controls declare their own Create as MFC's do, hiding the window's; clang
    # (which builds the fuzz targets) warns about that in -Wall, GCC does not.
    list(APPEND HOST_COMMON_FLAGS -Wno-overloaded-virtual)
endif()
set(HOST_SAN_FLAGS "")
if(SANITIZE STREQUAL "address")
    set(HOST_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(SANITIZE STREQUAL "thread")
    set(HOST_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
add_compile_options(${HOST_COMMON_FLAGS} ${HOST_SAN_FLAGS})
# The ThreadSanitizer configuration builds and runs the concurrency suites only: no demonstration,
# gallery, fuzz replay or benchmark (cmake/HostTests.cmake).
if(SANITIZE STREQUAL "thread")
    set(TESTS_CONCURRENCY_ONLY ON)
else()
    set(TESTS_CONCURRENCY_ONLY OFF)
endif()
add_link_options(${HOST_SAN_FLAGS})
if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
enable_testing()

# Platform/ stand-ins and the simulated machine form one library: the platform calls are
# served by the machine's kernel, clock and processes.
file(GLOB_RECURSE SIM_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/Platform/Nt/*.cpp
    ${CMAKE_SOURCE_DIR}/Platform/Usb/*.cpp
    ${CMAKE_SOURCE_DIR}/Platform/PortCls/*.cpp
    ${CMAKE_SOURCE_DIR}/Platform/Win32/*.cpp
    ${CMAKE_SOURCE_DIR}/Sim/*.cpp)
# Sim/DriverHost/ runs the kernel driver on the machine, so it needs the driver (simdriver); so
# does the demonstration (Sim/Demo/).
list(FILTER SIM_SOURCES EXCLUDE REGEX "/Sim/(DriverHost|Demo|Gallery|Windows)/")
# The ASIO host includes <windows.h> as a Windows program does: built below, over usershared.
list(FILTER SIM_SOURCES EXCLUDE REGEX "/Sim/Clients/AsioHost")
add_library(simmachine STATIC ${SIM_SOURCES})
target_include_directories(simmachine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(simmachine PUBLIC Threads::Threads)

# What the user-mode deliverables share (the worker-thread base), over the machine's Win32; its
# sources include <windows.h> as on Windows.
set(USER_SHARED_SOURCES ${CMAKE_SOURCE_DIR}/Shared/ThreadBase.cpp)
add_library(usershared STATIC ${USER_SHARED_SOURCES})
target_link_libraries(usershared PUBLIC simmachine)
target_include_directories(usershared PUBLIC ${CMAKE_SOURCE_DIR}/Platform/Win32/include)

# The ASIO driver's sources (the 64-bit library's; the 32-bit one adds ASIO_DRIVER_32BIT and its
# differences from Asio3264/). A test program links one of them and installs it with
# AsioDriverModule() (AsioModuleHost.h). Each is a shared library whose own symbols are hidden, as
# a DLL's are: its CUnknown is not the kernel driver's port-class CUnknown, and the two widths do
# not meet. The machine's Win32 (usershared, simwindows) comes from the program that links it.
file(GLOB ASIO2OURS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Asio2Ours/*.cpp)
list(FILTER ASIO2OURS_SOURCES EXCLUDE REGEX "/AsioBuild64\\.cpp$")
file(GLOB ASIO3264_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Asio3264/*.cpp)
function(add_asio_driver name)
    add_library(${name} SHARED ${ARGN} ${USER_SHARED_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Platform/Win32/include)
    target_link_libraries(${name} INTERFACE usershared simwindows)
endfunction()
add_asio_driver(asio2ours ${ASIO2OURS_SOURCES} ${CMAKE_SOURCE_DIR}/Asio2Ours/AsioBuild64.cpp)
add_asio_driver(asio3264 ${ASIO2OURS_SOURCES} ${ASIO3264_SOURCES})
target_compile_definitions(asio3264 PRIVATE ASIO_DRIVER_32BIT=1)
# The simulated ASIO host, a Windows program over the machine's Win32 and COM.
add_library(asiohost STATIC ${CMAKE_SOURCE_DIR}/Sim/Clients/AsioHost.cpp)
target_link_libraries(asiohost PUBLIC usershared)

# The panel's drawing (GDI, msimg32, GDI+, PNG files) over cairo, FreeType/fontconfig and libpng,
# in a library of its own that only the panel's tests and tools link.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GDI_LIBS REQUIRED IMPORTED_TARGET cairo cairo-ft fontconfig freetype2 libpng)
file(GLOB SIMGDI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Gdi/*.cpp)
add_library(simgdi STATIC ${SIMGDI_SOURCES})
target_link_libraries(simgdi PUBLIC simmachine PkgConfig::GDI_LIBS)
# <windows.h>, <gdiplus.h> and the other Windows header names lead to Platform's headers.
target_include_directories(simgdi PUBLIC ${CMAKE_SOURCE_DIR}/Platform/Win32/include)

# The panel's window system (user32, the common controls and dialogs, ShellExecute) with the
# machine's window manager, over the drawing library; linked by the panel's tests and tools only.
file(GLOB SIMWINDOWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/User/*.cpp
     ${CMAKE_SOURCE_DIR}/Sim/Windows/*.cpp)
add_library(simwindows STATIC ${SIMWINDOWS_SOURCES})
target_link_libraries(simwindows PUBLIC simgdi simresources)

# The MFC and ATL subset the panel is written against, over the window system; the panel's
# sources include it as <afxwin.h> and its siblings (Platform/Mfc/include).
file(GLOB SIMMFC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Mfc/*.cpp)
add_library(simmfc STATIC ${SIMMFC_SOURCES})
target_link_libraries(simmfc PUBLIC simwindows)
target_include_directories(simmfc PUBLIC ${CMAKE_SOURCE_DIR}/Platform/Mfc/include)

# The control panel's own sources (VXDP4420), over the MFC subset and the user-mode shared code;
# DrvProp3/AppMain.cpp (the one application object and the entry) is the Windows program's: on
# the simulated machine each started panel makes its own application object.
file(GLOB PANEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/DrvProp3/*.cpp)
list(REMOVE_ITEM PANEL_SOURCES ${CMAKE_SOURCE_DIR}/DrvProp3/AppMain.cpp)
add_library(vxdp4420 STATIC ${PANEL_SOURCES})
target_link_libraries(vxdp4420 PUBLIC simmfc usershared)

# The kernel driver (host build of VXWM4420).
file(GLOB SYS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sys/sysw10/*.cpp)
if(SYS_SOURCES)
    add_library(vxwm4420 STATIC ${SYS_SOURCES})
    target_link_libraries(vxwm4420 PUBLIC simmachine)
    # The audio paths' sample loops are vectorised with the full cost model (GCC's -O2 alone
    # takes only loops whose count it knows, or that need no check that buffers overlap); the
    # Windows build, at -O3, vectorises them anyway.
    # (GCC's option; clang, which builds the fuzz targets, has no such model to choose.)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set_source_files_properties(${CMAKE_SOURCE_DIR}/Sys/sysw10/SampleConvert.cpp
                                    PROPERTIES COMPILE_OPTIONS -fvect-cost-model=dynamic)
    endif()
    # The driver sees only what Windows gives it: host-only headers refuse PLATFORM_DRIVER_CODE,
    # and a check unit fails when a C++ library header reaches the driver's platform header.
    target_compile_definitions(vxwm4420 PRIVATE PLATFORM_DRIVER_CODE)
    add_library(driver_view_check OBJECT ${CMAKE_SOURCE_DIR}/Tests/Support/DriverViewCheck.cpp)
    target_include_directories(driver_view_check PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(driver_view_check PRIVATE PLATFORM_DRIVER_CODE)
    add_dependencies(vxwm4420 driver_view_check)

    # The simulation that runs the driver (the machine that loads it through Plug and Play), and
    # the tests' harness over it (units, request helpers), shared by the driver's tests and fuzzers.
    file(GLOB SIMDRIVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sim/DriverHost/*.cpp)
    add_library(simdriver STATIC ${SIMDRIVER_SOURCES})
    target_link_libraries(simdriver PUBLIC vxwm4420)
    add_library(driverbench STATIC ${CMAKE_SOURCE_DIR}/Tests/Support/DriverBench.cpp)
    target_link_libraries(driverbench PUBLIC simdriver)

    # The demonstration (scripts/demo.sh builds it alone, optimised, without sanitizers); the
    # test runs it once in fast virtual time.
    file(GLOB DEMO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sim/Demo/*.cpp)
endif()
if(TARGET vxwm4420 AND NOT TESTS_CONCURRENCY_ONLY)
    add_executable(demo ${DEMO_SOURCES})
    target_link_libraries(demo PRIVATE vxwm4420 asio2ours asiohost simdriver vxdp4420)
    set_target_properties(demo PROPERTIES ENABLE_EXPORTS ON)
    add_test(NAME demo.fast COMMAND demo --fast)
    set_tests_properties(demo.fast PROPERTIES TIMEOUT 120 LABELS Demo)
    # A seed has nothing to pick in real time: the command line is refused.
    add_test(NAME demo.refused-arguments COMMAND demo --real-time --seed 1)
    set_tests_properties(demo.refused-arguments PROPERTIES WILL_FAIL TRUE TIMEOUT 30 LABELS Demo)
endif()

# The panel's resources (.res from DrvProp3's script) and the loader that serves them, with the
# bitmaps and icons it makes over the drawing library; kept out of simmachine so that the driver's
# tests need neither.
include(${CMAKE_SOURCE_DIR}/cmake/PanelResources.cmake)
if(TARGET demo)
    # The demonstration's panel session loads the panel's resources from the build.
    add_dependencies(demo panel_res)
    target_compile_definitions(demo PRIVATE PANEL_RES_PATH="${PANEL_RES}")
endif()
file(GLOB RESOURCE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Resources/*.cpp)
add_library(simresources STATIC ${RESOURCE_SOURCES})
target_link_libraries(simresources PUBLIC simgdi)

# The resource gallery: every image and dialog of the panel's .res as PNG files in the build folder,
# and the mixer panel composed from the images (build/host/resource-gallery).
find_package(PNG REQUIRED)
if(NOT TESTS_CONCURRENCY_ONLY)
    file(GLOB GALLERY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sim/Gallery/*.cpp)
    add_executable(gallery ${GALLERY_SOURCES})
    target_link_libraries(gallery PRIVATE simwindows PNG::PNG)
    add_custom_target(gallery_images
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resource-gallery
        COMMAND gallery ${PANEL_RES} ${CMAKE_BINARY_DIR}/resource-gallery
        DEPENDS gallery panel_res
        COMMENT "Resource gallery (build/host/resource-gallery)"
        VERBATIM)
    add_test(NAME gallery.renders COMMAND ${CMAKE_COMMAND} -E env sh -c
             "mkdir -p resource-gallery && $<TARGET_FILE:gallery> ${PANEL_RES} resource-gallery")
    set_tests_properties(gallery.renders PROPERTIES TIMEOUT 120 LABELS Resources)
    # The committed pictures against those drawn now (scripts/check-pictures.sh).
    add_executable(picture_compare ${CMAKE_SOURCE_DIR}/Sim/Gallery/Compare/PictureCompare.cpp)
    target_link_libraries(picture_compare PRIVATE simgdi)
endif()

# Tests: one executable per folder of Tests/, run in shards (cmake/HostTests.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/HostTests.cmake)

add_test_folder(platform_tests Platform)
add_deterministic_run(platform_tests Platform)
# Win32 and COM in user mode: registry, threads, memory, modules and launches.
add_test_folder(win32_tests Win32)
if(TARGET win32_tests)
    target_include_directories(win32_tests PRIVATE ${CMAKE_SOURCE_DIR}/Platform/Win32/include)
endif()
add_deterministic_run(win32_tests Win32)
# What the user-mode deliverables share.
add_test_folder(shared_tests Shared usershared)
add_deterministic_run(shared_tests Shared)
# The simulated unit's own components (its parameter memory, ...), without the driver.
add_test_folder(device_tests Device)
# The clock side's tests read the unit as a client driver does, through the USB tests' fixture.
if(TARGET device_tests)
    target_sources(device_tests PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Usb/UsbBench.cpp)
endif()
add_deterministic_run(device_tests Device)
add_test_folder(usb_tests Usb)
add_deterministic_run(usb_tests Usb)
# Plug and Play and power: the manager over the host controller, with a WDM test driver.
add_test_folder(pnp_tests Pnp)
add_deterministic_run(pnp_tests Pnp)
# Port class as the adapter driver sees it, with a small adapter driver over a stand-in bus.
add_test_folder(portcls_tests PortCls)
add_deterministic_run(portcls_tests PortCls)
# Drawing: GDI, msimg32, GDI+ and PNG files on pixel surfaces.
add_test_folder(gdi_tests Gdi simgdi)
add_test_folder(windows_tests Windows simwindows)
add_deterministic_run(windows_tests Windows)
if(TARGET windows_tests)
    # Dialogs, menus and accelerators created from the panel's .res.
    add_dependencies(windows_tests panel_res)
    target_compile_definitions(windows_tests PRIVATE PANEL_RES_PATH="${PANEL_RES}")
endif()
# The MFC subset: message maps, windows, dialogs and the application framework.
add_test_folder(mfc_tests Mfc simmfc)
if(TARGET mfc_tests)
    add_dependencies(mfc_tests panel_res)
    target_compile_definitions(mfc_tests PRIVATE PANEL_RES_PATH="${PANEL_RES}")
endif()
# The control panel's pieces on the machine with the kernel driver and simulated units.
if(TARGET vxwm4420)
    add_test_folder(panel_tests Panel vxdp4420 driverbench asio2ours asiohost)
endif()
if(TARGET panel_tests)
    add_dependencies(panel_tests panel_res)
    # The panel's pictures land in the gallery's folder.
    target_compile_definitions(panel_tests PRIVATE PANEL_RES_PATH="${PANEL_RES}"
                               PANEL_GALLERY_DIR="${CMAKE_BINARY_DIR}/resource-gallery")
endif()
# The panel's resources: the .res built from DrvProp3 and served by the loader.
add_test_folder(resource_tests Resources simresources)
if(TARGET resource_tests)
    add_dependencies(resource_tests panel_res)
    target_link_libraries(resource_tests PRIVATE PNG::PNG)
    target_compile_definitions(resource_tests PRIVATE PANEL_RES_PATH="${PANEL_RES}")
endif()
if(TARGET vxwm4420)
    add_test_folder(sys_tests Sys driverbench)
    add_deterministic_run(sys_tests Sys)
    # The kernel ASIO session driven by the ASIO test client, hostile clients among them.
    add_test_folder(asio_tests Asio driverbench asio2ours asiohost)
    add_deterministic_run(asio_tests Asio)
    # The ASIO host's sessions once more with the 32-bit driver library in 32-bit processes.
    _test_sources(_host32_srcs _host32_cases ${CMAKE_SOURCE_DIR}/Tests/Asio/AsioHostTests.cpp
                  ${CMAKE_SOURCE_DIR}/Tests/Asio/AsioHostHaltTests.cpp)
    add_executable(asio_host32_tests ${_host32_srcs} ${TEST_SUPPORT_SOURCES})
    target_compile_definitions(asio_host32_tests PRIVATE ASIO_HOST_TEST_32BIT=1)
    target_compile_options(asio_host32_tests PRIVATE ${TEST_SOURCES_OPTIONS})
    target_precompile_headers(asio_host32_tests PRIVATE <gtest/gtest.h>)
    target_link_libraries(asio_host32_tests PRIVATE simmachine GTest::gtest GTest::gtest_main driverbench asio3264
                                                    asiohost)
    set_target_properties(asio_host32_tests PROPERTIES ENABLE_EXPORTS ON)
    add_test_shards(asio_host32_tests CASES ${_host32_cases} PREFIX "host32:" LABELS Asio)
    # The 32-bit ASIO driver's differences (its file name, registry view and panel command line).
    add_test_folder(asio32_tests Asio32 asio3264)
endif()

file(GLOB FUZZ_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Fuzz/CMakeLists.txt)
if(FUZZ_CMAKE AND NOT TESTS_CONCURRENCY_ONLY)
    add_subdirectory(Fuzz)
endif()

# The low-resources sweep over the driver (built only by scripts/alloc-sweep.sh).
file(GLOB SWEEP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sweep/*.cpp)
if(SWEEP_SOURCES AND TARGET driverbench AND NOT TESTS_CONCURRENCY_ONLY)
    add_executable(alloc_sweep EXCLUDE_FROM_ALL ${SWEEP_SOURCES})
    target_link_libraries(alloc_sweep PRIVATE driverbench)
endif()

# Benchmarks (built only when their scripts name them: scripts/bench.sh and its siblings).
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Bench/*.cpp)
if(BENCH_SOURCES AND NOT TESTS_CONCURRENCY_ONLY)
    add_executable(scheduler_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/Bench/SchedulerBench.cpp)
    target_link_libraries(scheduler_bench PRIVATE simmachine)
    add_executable(usb_stream_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/Bench/UsbStreamBench.cpp)
    target_link_libraries(usb_stream_bench PRIVATE simmachine)
    if(TARGET driverbench)
        # The driver's audio paths with units streaming (scripts/bench-audio.sh).
        add_executable(audio_paths_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/Bench/AudioPathsBench.cpp)
        target_link_libraries(audio_paths_bench PRIVATE driverbench)
        add_executable(asio_session_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/Bench/AsioSessionBench.cpp)
        target_link_libraries(asio_session_bench PRIVATE driverbench)
        if(TARGET asio2ours)
            # An ASIO host's switches and time stamps from the start on (scripts/bench-asio-cadence.sh).
            add_executable(asio_cadence_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/Bench/AsioCadenceBench.cpp)
            target_link_libraries(asio_cadence_bench PRIVATE driverbench asio2ours asiohost)
            set_target_properties(asio_cadence_bench PROPERTIES ENABLE_EXPORTS ON)
        endif()
    endif()
endif()
