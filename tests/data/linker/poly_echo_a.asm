; Copies the 32 bytes at EDI (the pass-A parameter block and what follows
; it in the data copy) into the work buffer, finds nothing.
bits 32
section .text
        mov edx, [edi+24]
        xor ecx, ecx
.copy:  mov al, [edi+ecx]
        mov [edx+ecx], al
        inc ecx
        cmp ecx, 32
        jb .copy
        xor esi, esi
        ret
