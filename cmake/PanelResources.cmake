# The control panel's resources: DrvProp3/VXDP4420.rc compiled by the toolchain's windres into
# one .res, in both builds. The Windows build links it into VXDP4420.exe; the host build loads
# the same file at run time (Platform/Resources).
find_program(PANEL_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED)
set(PANEL_RC_DIR ${CMAKE_SOURCE_DIR}/DrvProp3)
set(PANEL_RES ${CMAKE_BINARY_DIR}/DrvProp3/VXDP4420.res)
file(GLOB PANEL_RC_INPUTS CONFIGURE_DEPENDS
    ${PANEL_RC_DIR}/*.rc ${PANEL_RC_DIR}/lang/*.rc ${PANEL_RC_DIR}/resource.h ${PANEL_RC_DIR}/*.manifest
    ${PANEL_RC_DIR}/images/*)
add_custom_command(
    OUTPUT ${PANEL_RES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/DrvProp3
    COMMAND ${PANEL_WINDRES} --target=pe-x86-64 -O res -I ${PANEL_RC_DIR} -i ${PANEL_RC_DIR}/VXDP4420.rc
            -o ${PANEL_RES}
    WORKING_DIRECTORY ${PANEL_RC_DIR}
    DEPENDS ${PANEL_RC_INPUTS}
    COMMENT "Resources of VXDP4420 (windres)"
    VERBATIM)
add_custom_target(panel_res ALL DEPENDS ${PANEL_RES})
