# Post-link checks of the kernel driver image
#   cmake -DNM=... -DOBJDUMP=... -DPYTHON=... -DCHECKER=... [-DSTRIP=...] -DIMAGE=... -P this file
# 1. The kernel runs no C++ start-up code, so a global object that needs a run-time initialiser
#    would silently stay uninitialised in the Windows build while the host build initialises it.
#    GCC names each file's initialiser _GLOBAL__sub_I_<first global>; any such symbol fails.
# 2. scripts/check-kernel-image.py: every call of a routine that raises on failure inside an
#    __except scope, the imports, the WDM driver flag.
# 3. With STRIP, the symbol table goes once the checks that read it are done.
# A failed check removes the image, so that the next build links and checks it again.
function(reject message)
    file(REMOVE ${IMAGE})
    message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${NM} ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    reject("CheckKernelImage: cannot read the symbols of ${IMAGE}")
endif()
string(REGEX MATCHALL "_GLOBAL__sub_I_[A-Za-z0-9_.$]*" initialisers "${symbols}")
if(initialisers)
    list(JOIN initialisers ", " names)
    reject("CheckKernelImage: ${IMAGE} has dynamic initialisers (${names}); "
           "kernel globals must be constant-initialised")
endif()

execute_process(COMMAND ${PYTHON} ${CHECKER} ${OBJDUMP} ${IMAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    reject("CheckKernelImage: ${IMAGE} failed its image checks")
endif()

if(STRIP)
    execute_process(COMMAND ${STRIP} --strip-all ${IMAGE} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        reject("CheckKernelImage: cannot strip ${IMAGE}")
    endif()
endif()
