; B1: finds its 8-byte marker (at DATA in its data) anywhere in the bytes
; it is handed and answers its name entry (at NAME0).
bits 32
section .text
%define MLEN 8
        mov edx, [edi]
        movzx ecx, word [edi+4]
        xor esi, esi
        cmp ecx, MLEN
        jb .done
        sub ecx, MLEN - 1          ; start positions
        xor ebp, ebp
.pos:   xor eax, eax
.cmp:   lea ebx, [edx+ebp]
        mov bl, [ebx+eax]
        cmp bl, [edi+DATA+eax]
        jne .next
        inc eax
        cmp eax, MLEN
        jb .cmp
        lea esi, [edi+NAME0]
        jmp .done
.next:  inc ebp
        cmp ebp, ecx
        jb .pos
.done:  ret
