/* Calls into native code carried in the virus database (cdecl entry points
 * of linked code modules).
 *
 * u32 VlCallCarried(const void* entry, u32 a, u32 b, u32 c, u32 d)
 *
 * The entry gets four argument words (cdecl: extra ones are ignored by a
 * callee that takes fewer). Whatever the callee does to EBX, ESI, EDI, EBP,
 * the direction flag or the x87 control word, the caller gets its own back:
 * they are saved here and restored after the call. The stack is aligned to
 * 16 bytes at the call, and ESP is reloaded from a slot above the argument
 * words afterwards, so a callee that returns with a clobbered EBP cannot
 * lose our frame. Written in assembly because the compiler cannot clobber
 * EBP (the frame pointer at -O0) or EBX (the PIC register) around a call.
 */
        .text
        .globl  VlCallCarried
        .hidden VlCallCarried
        .type   VlCallCarried, @function
VlCallCarried:
        push    %ebp
        push    %ebx
        push    %esi
        push    %edi
        sub     $4, %esp
        fnstcw  (%esp)
        /* arguments: 4 saved registers + control word + return address */
        mov     24(%esp), %eax          /* entry */
        mov     %esp, %edx              /* our frame, restored after the call */
        sub     $32, %esp
        and     $-16, %esp
        mov     %edx, 16(%esp)          /* the slot above the four words */
        mov     28(%edx), %ecx
        mov     %ecx, 0(%esp)
        mov     32(%edx), %ecx
        mov     %ecx, 4(%esp)
        mov     36(%edx), %ecx
        mov     %ecx, 8(%esp)
        mov     40(%edx), %ecx
        mov     %ecx, 12(%esp)
        cld
        call    *%eax
        cld
        mov     16(%esp), %esp
        fldcw   (%esp)
        add     $4, %esp
        pop     %edi
        pop     %esi
        pop     %ebx
        pop     %ebp
        ret
        .size   VlCallCarried, .-VlCallCarried

        .section .note.GNU-stack,"",@progbits
