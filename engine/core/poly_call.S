/* Register-contract calls between the polymorphic test and the detection
 * routines that the virus database carries.
 *
 * u32 VlPolyCallRoutine(const void* code, void* parameterBlock)
 *   Runs one routine in place: EDI = the parameter block, ESI = 0 on entry;
 *   the routine's answer is ESI on return. EBX, ESI, EDI, EBP and the x87
 *   control word are saved before and restored after the call, the
 *   direction flag is cleared before and after it, and ESP is reloaded
 *   from a slot above the call, so a routine that returns with EBP (or
 *   anything but ESP) clobbered leaves the caller's frame intact.
 *
 * VlPolyServiceEntry
 *   The DOS-style file service a routine calls with a near CALL: AH is the
 *   function, EBX the context from the parameter block, the rest as for
 *   the DOS function call. All registers and EFLAGS are pushed into a frame
 *   (PolyDosFrame); VlPolyService fills the frame's EAX, EDX and carry bit;
 *   then the frame is popped. Nothing between POPFD and RET changes a flag,
 *   so the routine gets its own direction flag back with the new carry.
 *
 * Assembly rather than inline asm: the compiler cannot clobber EBP (the
 * frame pointer at -O0) or EBX (the PIC register) around a call.
 */
        .text

        .globl  VlPolyCallRoutine
        .hidden VlPolyCallRoutine
        .type   VlPolyCallRoutine, @function
VlPolyCallRoutine:
        push    %ebp
        push    %ebx
        push    %esi
        push    %edi
        sub     $4, %esp
        fnstcw  (%esp)
        /* arguments: 4 saved registers + control word + return address */
        mov     24(%esp), %eax          /* code */
        mov     28(%esp), %edi          /* parameter block */
        xor     %esi, %esi
        mov     %esp, %edx
        sub     $16, %esp
        and     $-16, %esp
        mov     %edx, (%esp)            /* our frame, restored after the call */
        cld
        call    *%eax
        cld
        mov     (%esp), %esp
        mov     %esi, %eax
        fldcw   (%esp)
        add     $4, %esp
        pop     %edi
        pop     %esi
        pop     %ebx
        pop     %ebp
        ret
        .size   VlPolyCallRoutine, .-VlPolyCallRoutine

        .globl  VlPolyServiceEntry
        .hidden VlPolyServiceEntry
        .hidden VlPolyService
        .type   VlPolyServiceEntry, @function
VlPolyServiceEntry:
        pushfl
        pushal
        cld
        mov     %esp, %ebx              /* the frame: EDI ... EAX, EFLAGS */
        mov     %esp, %ebp              /* kept by the handler (cdecl) */
        and     $-16, %esp
        sub     $12, %esp
        push    %ebx                    /* 16-byte aligned at the call */
        call    VlPolyService
        mov     %ebp, %esp
        popal
        popfl
        ret
        .size   VlPolyServiceEntry, .-VlPolyServiceEntry

        .section .note.GNU-stack,"",@progbits
