# Windows build: the deliverables, cross-compiled with mingw-w64 (compile and link only).
message(STATUS "Windows build for ${CMAKE_SYSTEM_PROCESSOR}")
