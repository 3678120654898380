; Pass B: copies the first 16 bytes it is handed into its data copy at 16,
; finds nothing. The parameter block (address, u16 length) stays at 0.
bits 32
section .text
        mov edx, [edi]
        movzx ecx, word [edi+4]
        cmp ecx, 16
        jbe .n
        mov ecx, 16
.n:     xor eax, eax
.copy:  cmp eax, ecx
        jae .done
        mov bl, [edx+eax]
        mov [edi+16+eax], bl
        inc eax
        jmp .copy
.done:  xor esi, esi
        ret
