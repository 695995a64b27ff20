// The Windows build's guarded touches of a caller's memory (x86-64). Each routine calls the
// kernel inside one scope of __C_specific_handler (ntoskrnl's structured exception handler): an
// exception raised in the scope, or a fault of an address in it, unwinds to the routine's
// failure exit, which answers STATUS_ACCESS_VIOLATION (the handler leaves no exception code at
// the jump target on every system). The scope ends after a nop behind the last call, so the
// return address the unwinder reports for the call lies inside it.
//
// NTSTATUS GuardedProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation)
//   MmProbeAndLockPages(mdl, mode, operation); STATUS_SUCCESS once the pages are locked.
// NTSTATUS GuardedCopyFromUser(PVOID destination, const void* source, SIZE_T length)
//   ProbeForRead(source, length, 1), then memcpy(destination, source, length).

#define STATUS_SUCCESS 0
#define STATUS_ACCESS_VIOLATION 0xC0000005
#define EXCEPTION_EXECUTE_HANDLER 1

// The function's handler and its one scope: [begin, end) with filter EXCEPTION_EXECUTE_HANDLER,
// going on at failed. Placed after the function's code, before .seh_endproc.
.macro EXCEPT_SCOPE begin, end, failed
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long   1
    .rva    \begin, \end
    .long   EXCEPTION_EXECUTE_HANDLER
    .rva    \failed
    .text
.endm

    .text

    .globl  GuardedProbeAndLockPages
    .def    GuardedProbeAndLockPages; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc GuardedProbeAndLockPages
GuardedProbeAndLockPages:
    subq    $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
.Llock_begin:
    call    MmProbeAndLockPages
    nop
.Llock_end:
    movl    $STATUS_SUCCESS, %eax
    addq    $40, %rsp
    ret
.Llock_failed:
    movl    $STATUS_ACCESS_VIOLATION, %eax
    addq    $40, %rsp
    ret
    EXCEPT_SCOPE .Llock_begin, .Llock_end, .Llock_failed
    .seh_endproc

    .globl  GuardedCopyFromUser
    .def    GuardedCopyFromUser; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc GuardedCopyFromUser
GuardedCopyFromUser:
    subq    $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    // The arguments wait for the copy in the caller's home slots.
    movq    %rcx, 48(%rsp)
    movq    %rdx, 56(%rsp)
    movq    %r8, 64(%rsp)
.Lcopy_begin:
    movq    %rdx, %rcx
    movq    %r8, %rdx
    movl    $1, %r8d
    call    ProbeForRead
    movq    48(%rsp), %rcx
    movq    56(%rsp), %rdx
    movq    64(%rsp), %r8
    call    memcpy
    nop
.Lcopy_end:
    movl    $STATUS_SUCCESS, %eax
    addq    $40, %rsp
    ret
.Lcopy_failed:
    movl    $STATUS_ACCESS_VIOLATION, %eax
    addq    $40, %rsp
    ret
    EXCEPT_SCOPE .Lcopy_begin, .Lcopy_end, .Lcopy_failed
    .seh_endproc
