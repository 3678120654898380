; Pass-A test routine: finds its 8-byte marker at the program entry point.
; It positions and reads the object itself through the DOS service entry, so
; it exercises the engine's read and seek services.
;
; In:  EDI = parameter block (the start of this routine's data copy):
;        [edi+0]  service entry, [edi+4] entry point, [edi+20] context,
;        [edi+24] 8192-byte work buffer.
;      The data holds the marker at DATA, the name list entry at NAME0
;      (both offsets are given by vpsc).
; Out: ESI = 0 (nothing found) or the address of the name list entry.
; Code runs in place at an unknown address: every address is EDI-relative.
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
