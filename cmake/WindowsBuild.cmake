# Windows build: the deliverables, cross-compiled with mingw-w64 (compile and link only).
#   x86_64: VXWM4420.sys (kernel driver), VXAS4420.dll (ASIO driver), VXDP4420.exe (panel)
#   i686:   VXAW4420.dll (ASIO driver, 32-bit)
# The toolchain's headers and import libraries are used in place; Platform/WinPrelude fills
# their gaps. See docs/windows-build.md.
message(STATUS "Windows build for ${CMAKE_SYSTEM_PROCESSOR}")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(WIN_BUILD_64 ON)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(WIN_BUILD_64 OFF)
else()
    message(FATAL_ERROR "Windows build: unsupported processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The deliverables are optimised builds unless asked otherwise.
if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Release)
endif()

set(WIN_PROBES ${CMAKE_SOURCE_DIR}/cmake/probes)
set(WIN_PRELUDE ${CMAKE_SOURCE_DIR}/Platform/WinPrelude)

# Warnings are errors here as in the host build, with the same exceptions: pool tags are written
# as four-character constants ('PcCr'), as drivers do. The package targets Windows 10; pin it
# rather than rely on the toolchain's default.
add_compile_options(-Wall -Wextra -Werror -Wno-multichar)
add_compile_definitions(_WIN32_WINNT=0x0A00)
include_directories(${CMAKE_SOURCE_DIR})

# Every image names the libraries it links: the platform's default list (kernel32, user32, ...)
# must never reach the kernel driver, where a user-mode call has to fail the link.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# Shared sources of the user-mode deliverables (the worker-thread base).
set(USER_SHARED_SOURCES ${CMAKE_SOURCE_DIR}/Shared/ThreadBase.cpp)

# --- Kernel mode (x86_64 only: the kernel driver is a 64-bit deliverable) -----------------------
if(WIN_BUILD_64)
    # Port class ships no import library with the toolchain: make one from our .def file.
    set(PORTCLS_IMPORT_LIB ${CMAKE_BINARY_DIR}/importlibs/libportcls.a)
    add_custom_command(
        OUTPUT ${PORTCLS_IMPORT_LIB}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/importlibs
        COMMAND ${CMAKE_DLLTOOL} --input-def ${WIN_PRELUDE}/portcls.def --dllname portcls.sys
                --output-lib ${PORTCLS_IMPORT_LIB}
        DEPENDS ${WIN_PRELUDE}/portcls.def
        COMMENT "Import library of portcls.sys"
        VERBATIM)
    add_custom_target(portcls_import DEPENDS ${PORTCLS_IMPORT_LIB})

    # What every kernel-mode object and the driver image are built with.
    #  -fno-exceptions -fno-rtti  no C++ run time in the kernel
    #  -fno-stack-protector       the guard and its failure handler live in user-mode libraries
    #  -mno-red-zone              interrupts and DPCs run on the same stack (the Windows x64
    #                             calling convention has none; stated for clarity)
    #  --param=min-pagesize=0     the kernel reads its per-processor data at small gs: offsets
    #                             (KeGetCurrentThread); GCC would take them for null-pointer
    #                             accesses and warn (-Warray-bounds)
    #  -D__USE_MINGW_ANSI_STDIO=0 ntstrsafe's formatting calls ntoskrnl's _vsnwprintf, not
    #                             mingw's user-mode replacements
    #  Not -ffreestanding: memcpy/memset/memcmp calls are fine, ntoskrnl exports them.
    #  Threadsafe statics stay on: a function-local static that needs a run-time initialiser
    #  then fails the link (no __cxa_guard_* in the kernel) instead of being silently racy.
    add_library(kernel_mode INTERFACE)
    # The kernel headers sit in the toolchain's ddk folder; as a system folder, like the rest of
    # the toolchain's headers, so their own warnings stay out of ours.
    find_path(WIN_DDK_INCLUDE_DIR ntddk.h PATH_SUFFIXES ddk REQUIRED)
    target_include_directories(kernel_mode SYSTEM INTERFACE ${WIN_DDK_INCLUDE_DIR})
    target_compile_options(kernel_mode INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
        -fno-stack-protector -mno-red-zone --param=min-pagesize=0)
    target_compile_definitions(kernel_mode INTERFACE __USE_MINGW_ANSI_STDIO=0)
    #  -nostdlib                  no C run time, start files or mingw libraries
    #  --subsystem native         a kernel-mode image
    #  --entry DriverEntry        the loader calls DriverEntry directly (no CRT start-up)
    #  --dynamicbase              keep base relocations: the kernel loads the image anywhere
    #  --nxcompat                 data sections are not executable
    #  --disable-auto-import      data imports must be declared dllimport: nothing in the
    #  --disable-runtime-pseudo-reloc  kernel would apply mingw's run-time pseudo-relocations
    #  --wdmdriver                a WDM driver, as a Windows linker marks one
    #  --gc-sections              drop unreferenced GUID definitions and inline copies (objects
    #                             are not split per function, so no code of ours is dropped)
    #  --strip-debug              outside Debug builds: the toolchain's ksguid library carries
    #                             DWARF that would otherwise be loaded with the image
    target_link_options(kernel_mode INTERFACE
        -nostdlib
        -Wl,--subsystem,native
        -Wl,--entry,DriverEntry
        -Wl,--dynamicbase
        -Wl,--nxcompat
        -Wl,--disable-auto-import
        -Wl,--disable-runtime-pseudo-reloc
        -Wl,--wdmdriver
        -Wl,--gc-sections
        $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)
    # Import libraries of the kernel, the HAL, port class (ours) and USBD; KS GUIDs; libgcc for
    # compiler helper routines (stack probes, wide divisions), which need nothing else.
    target_link_libraries(kernel_mode INTERFACE
        ntoskrnl hal ${PORTCLS_IMPORT_LIB} usbd ksguid gcc)
    add_dependencies(kernel_mode portcls_import)

    # The kernel driver: every kernel and shared source, picked up as files appear. Sources
    # include "KernelApi.h" (Sys/sysw10) and "Shared/..." (repository root).
    file(GLOB KERNEL_SOURCES CONFIGURE_DEPENDS
        ${CMAKE_SOURCE_DIR}/Sys/sysw10/*.cpp
        ${CMAKE_SOURCE_DIR}/Shared/*.cpp)
    # The user-mode deliverables' shared sources call Win32 and stay out of the kernel image.
    list(REMOVE_ITEM KERNEL_SOURCES ${USER_SHARED_SOURCES})

    # The guarded touches of a caller's memory are assembled (CallerAccess.S): the compiler has
    # no structured exception handling.
    enable_language(ASM)
    set(CALLER_ACCESS_SOURCE ${CMAKE_SOURCE_DIR}/Sys/sysw10/CallerAccess.S)
    add_executable(VXWM4420 ${KERNEL_SOURCES} ${CALLER_ACCESS_SOURCE} ${WIN_PRELUDE}/KernelGuids.cpp
                            ${WIN_PRELUDE}/StdUnknown.cpp ${WIN_PRELUDE}/PureVirtual.cpp)
    target_link_libraries(VXWM4420 PRIVATE kernel_mode)
    target_include_directories(VXWM4420 PRIVATE ${CMAKE_SOURCE_DIR}/Sys/sysw10)
    set_target_properties(VXWM4420 PROPERTIES SUFFIX ".sys")
    # The image's checks (cmake/CheckKernelImage.cmake, scripts/check-kernel-image.py), then,
    # outside Debug builds, its symbol table stripped.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_custom_command(TARGET VXWM4420 POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DPYTHON=${Python3_EXECUTABLE}
                -DCHECKER=${CMAKE_SOURCE_DIR}/scripts/check-kernel-image.py
                $<$<NOT:$<CONFIG:Debug>>:-DSTRIP=${CMAKE_STRIP}> -DIMAGE=$<TARGET_FILE:VXWM4420>
                -P ${CMAKE_SOURCE_DIR}/cmake/CheckKernelImage.cmake
        VERBATIM)
endif()

# --- User mode -------------------------------------------------------------------------------
# libgcc and libstdc++ (and winpthread, which the posix toolchain's libstdc++ uses) are linked
# statically, so the images need no mingw DLL beside them. Outside Debug builds the images
# carry no symbol table.
add_library(user_mode INTERFACE)
target_link_options(user_mode INTERFACE
    -static-libgcc -static-libstdc++ -static
    $<$<NOT:$<CONFIG:Debug>>:-s>)
target_link_libraries(user_mode INTERFACE
    gdiplus ole32 oleaut32 uuid user32 gdi32 advapi32 shell32 kernel32)

if(WIN_BUILD_64)
    set(ASIO_DLL VXAS4420)
else()
    set(ASIO_DLL VXAW4420)
endif()

# The ASIO driver, an in-process COM server, from Asio2Ours/ (the 32-bit build with its differences
# from Asio3264/); its five exports and their ordinals come from its .def file. Host-only files
# (*Host.cpp) stay out.
file(GLOB ASIO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Asio2Ours/*.cpp)
list(FILTER ASIO_SOURCES EXCLUDE REGEX "(Host|/AsioBuild64)\\.cpp$")
if(WIN_BUILD_64)
    list(APPEND ASIO_SOURCES ${CMAKE_SOURCE_DIR}/Asio2Ours/AsioBuild64.cpp)
else()
    file(GLOB ASIO3264_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Asio3264/*.cpp)
    list(APPEND ASIO_SOURCES ${ASIO3264_SOURCES})
endif()
add_library(${ASIO_DLL} SHARED ${ASIO_SOURCES} ${USER_SHARED_SOURCES}
                               ${CMAKE_SOURCE_DIR}/cmake/exports/${ASIO_DLL}.def)
target_link_options(${ASIO_DLL} PRIVATE -Wl,--subsystem,windows)
# winmm: the multimedia clock of the buffer switches' time stamps.
target_link_libraries(${ASIO_DLL} PRIVATE user_mode winmm)
set_target_properties(${ASIO_DLL} PROPERTIES PREFIX "")

# The small ASIO host that scripts/wine-asio-check.sh runs under Wine against VXAS4420.dll.
if(WIN_BUILD_64)
    add_executable(AsioWineHost ${CMAKE_SOURCE_DIR}/Tests/WineHost/AsioWineHost.cpp)
    target_link_libraries(AsioWineHost PRIVATE user_mode)
    # The kernel driver's guarded touches of a caller's memory, assembled as the driver's are and
    # run in user mode by scripts/wine-asio-check.sh.
    add_executable(CallerAccessProbe ${CMAKE_SOURCE_DIR}/Tests/WineHost/CallerAccessProbe.cpp
                                     ${CALLER_ACCESS_SOURCE})
    target_link_libraries(CallerAccessProbe PRIVATE user_mode)
    # The program that scripts/wine-check.sh runs beside the panel to look at it and close it.
    add_executable(PanelWineProbe WIN32 ${CMAKE_SOURCE_DIR}/Tests/WineHost/PanelWineProbe.cpp)
    target_compile_options(PanelWineProbe PRIVATE -municode)
    target_link_options(PanelWineProbe PRIVATE -municode)
    target_link_libraries(PanelWineProbe PRIVATE user_mode)
    # Planted by scripts/wine-asio-check.sh under the panel's name: each copy that runs leaves a
    # file beside itself, so the check sees which one the driver started.
    add_executable(LaunchProbe WIN32 ${CMAKE_SOURCE_DIR}/Tests/WineHost/LaunchProbe.cpp)
    target_link_libraries(LaunchProbe PRIVATE user_mode)
endif()

# The control panel, a 64-bit GUI program with a wide-character entry (wWinMain in
# DrvProp3/AppMain.cpp, with the application object), linked with its resources (the .res of
# DrvProp3's script, made a COFF object by windres); the user-mode probe is compiled alongside for
# its declarations.
if(WIN_BUILD_64)
    include(${CMAKE_SOURCE_DIR}/cmake/PanelResources.cmake)
    set(PANEL_RES_OBJ ${CMAKE_BINARY_DIR}/DrvProp3/VXDP4420.res.o)
    add_custom_command(
        OUTPUT ${PANEL_RES_OBJ}
        COMMAND ${PANEL_WINDRES} --target=pe-x86-64 -J res -O coff -i ${PANEL_RES} -o ${PANEL_RES_OBJ}
        DEPENDS ${PANEL_RES}
        COMMENT "Resources of VXDP4420 as an object"
        VERBATIM)
    set_source_files_properties(${PANEL_RES_OBJ} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    add_executable(VXDP4420 WIN32 ${CMAKE_SOURCE_DIR}/DrvProp3/AppMain.cpp ${WIN_PROBES}/UserProbe.cpp
                                  ${PANEL_RES_OBJ} $<TARGET_OBJECTS:mfc_subset>)
    target_compile_options(VXDP4420 PRIVATE -municode)
    target_link_options(VXDP4420 PRIVATE -municode)
    target_link_libraries(VXDP4420 PRIVATE user_mode comctl32 comdlg32 msimg32)

    # The MFC subset the panel is written against compiles over the real Win32 here.
    file(GLOB MFC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Mfc/*.cpp)
    list(APPEND MFC_SOURCES ${WIN_PROBES}/MfcProbe.cpp)
    add_library(mfc_subset OBJECT ${MFC_SOURCES})
    target_compile_options(mfc_subset PRIVATE -municode)
    target_compile_definitions(mfc_subset PRIVATE UNICODE _UNICODE)
    target_include_directories(mfc_subset PUBLIC ${CMAKE_SOURCE_DIR}/Platform/Mfc/include)
    add_dependencies(VXDP4420 mfc_subset)

    # The panel's own sources, compiled over the MFC subset as a library of the program.
    file(GLOB PANEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/DrvProp3/*.cpp)
    list(REMOVE_ITEM PANEL_SOURCES ${CMAKE_SOURCE_DIR}/DrvProp3/AppMain.cpp)
    add_library(vxdp4420_panel STATIC ${PANEL_SOURCES} ${USER_SHARED_SOURCES})
    target_compile_options(vxdp4420_panel PRIVATE -municode)
    target_compile_definitions(vxdp4420_panel PRIVATE UNICODE _UNICODE)
    target_include_directories(vxdp4420_panel PUBLIC ${CMAKE_SOURCE_DIR}/Platform/Mfc/include)
    # The system libraries follow the panel's library on the link line.
    target_link_libraries(vxdp4420_panel PUBLIC user_mode comctl32 msimg32)
    target_link_libraries(VXDP4420 PRIVATE vxdp4420_panel)
endif()
