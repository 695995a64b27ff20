# Post-link check of the kernel driver image (cmake -DNM=... -DIMAGE=... -P this file).
# The kernel runs no C++ start-up code, so a global object that needs a run-time initialiser
# would silently stay uninitialised in the Windows build while the host build initialises it.
# GCC names each file's initialiser _GLOBAL__sub_I_<first global>; any such symbol fails the
# build, and the image is removed so that the next build links and checks it again.
execute_process(COMMAND ${NM} ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(REMOVE ${IMAGE})
    message(FATAL_ERROR "CheckKernelImage: cannot read the symbols of ${IMAGE}")
endif()
string(REGEX MATCHALL "_GLOBAL__sub_I_[A-Za-z0-9_.$]*" initialisers "${symbols}")
if(initialisers)
    file(REMOVE ${IMAGE})
    list(JOIN initialisers ", " names)
    message(FATAL_ERROR "CheckKernelImage: ${IMAGE} has dynamic initialisers (${names}); "
                        "kernel globals must be constant-initialised")
endif()
