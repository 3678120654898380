; Pass-A test routine that fails: when its 8-byte marker stands at the
; program entry point it answers 0xFFFFFFFF (the routine's error), otherwise
; nothing found. Same code as entry_marker.asm, another answer.
%define ANSWER_ERROR
bits 32
section .text

%ifndef NAME0
%error "vpsc passes NAME0 and DATA"
%endif
%define MLEN 8

        push ebp
        push ebx
        xor esi, esi
        mov ebx, [edi+20]          ; context for the service entry
        mov edx, [edi+4]           ; seek: CX:DX = entry point, AL = 0
        mov ecx, edx
        shr ecx, 16
        and edx, 0xFFFF
        mov eax, 0x4200
        call [edi]
        jc .done
        mov edx, [edi+24]          ; read: CX bytes to EDX
        mov ecx, MLEN
        mov ah, 0x3F
        call [edi]
        jc .done
        cmp eax, MLEN
        jb .done
        mov edx, [edi+24]
        xor ecx, ecx
.cmp:   mov al, [edx+ecx]
        cmp al, [edi+DATA+ecx]
        jne .done
        inc ecx
        cmp ecx, MLEN
        jb .cmp
%ifdef ANSWER_ERROR
        mov esi, 0xFFFFFFFF
%else
        lea esi, [edi+NAME0]
%endif
.done:  pop ebx
        pop ebp
        ret
