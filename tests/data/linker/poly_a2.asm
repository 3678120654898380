; A2: exercises the engine's side of the contract and answers its name
; entry when its 8-byte marker stands at the entry point.
;
; It checks that it was entered with the direction flag clear and ESP at 12
; mod 16 (a normal call from an aligned frame), then calls the DOS service
; with the direction flag set and with ESP at four different residues:
;   42h origin 0 to the entry point, 3Fh 8 bytes into the work buffer,
;   42h origin 1 by -8, 42h origin 2 by -4, 40h 4 bytes ("A2WR"), an
;   unknown function, and a read with a foreign context.
; After each call ESI, EDI, EBP, EBX, ECX and the direction flag must be as
; before, the answers as the contract says. Any breach answers 0xFFFFFFFF.
; It returns with EBP, EBX and EDI clobbered, the direction flag set and
; another x87 control word, all of which the engine must repair.
;
; DATA: the marker (then "A2WR"); NAME0: its name entry; SCR: 32 bytes of
; scratch in the data copy.
bits 32
section .text
%define MLEN 8
%define SAVED   SCR+0
%define FOUND   SCR+4
%define BREACH  SCR+8
%define KEEPCX  SCR+12
%define FLAGS   SCR+16
%define GOT     SCR+20
%define FPUCW   SCR+24

start:
        mov [edi+SAVED], esp
        mov dword [edi+FOUND], 0
        mov dword [edi+BREACH], 0
        mov eax, esp
        and eax, 15
        cmp eax, 12
        je .aligned
        mov dword [edi+BREACH], 1
.aligned:
        pushfd
        test dword [esp], 0x400
        pop eax
        jz .dfclear
        mov dword [edi+BREACH], 2
.dfclear:
        std

        ; 42h origin 0: to the entry point; DX:AX must be the entry point
        sub esp, 4
        mov edx, [edi+4]
        mov ecx, edx
        shr ecx, 16
        and edx, 0xFFFF
        mov eax, 0x4200
        call svc
        call carry_clear
        shl edx, 16
        movzx eax, ax
        or eax, edx
        cmp eax, [edi+4]
        je .s0
        mov dword [edi+BREACH], 3
.s0:
        ; 3Fh: 8 bytes to the work buffer
        sub esp, 4
        mov ecx, MLEN
        mov edx, [edi+24]
        mov eax, 0x3F00
        call svc
        call carry_clear
        mov [edi+GOT], eax
        cmp eax, MLEN
        jne .nomatch
        mov edx, [edi+24]
        xor ecx, ecx
.cmp:   mov al, [edx+ecx]
        cmp al, [edi+DATA+ecx]
        jne .nomatch
        inc ecx
        cmp ecx, MLEN
        jb .cmp
        mov dword [edi+FOUND], 1
.nomatch:
        ; 42h origin 1 by -8: entry point + bytes read - 8
        sub esp, 4
        mov ecx, 0xFFFF
        mov edx, 0xFFF8
        mov eax, 0x4201
        call svc
        call carry_clear
        shl edx, 16
        movzx eax, ax
        or eax, edx
        mov ecx, [edi+4]
        add ecx, [edi+GOT]
        sub ecx, 8
        cmp eax, ecx
        je .s1
        mov dword [edi+BREACH], 4
.s1:
        ; 42h origin 2 by -4: size - 4
        sub esp, 4
        mov ecx, 0xFFFF
        mov edx, 0xFFFC
        mov eax, 0x4202
        call svc
        call carry_clear
        shl edx, 16
        movzx eax, ax
        or eax, edx
        mov ecx, [edi+12]
        sub ecx, 4
        cmp eax, ecx
        je .s2
        mov dword [edi+BREACH], 5
.s2:
        ; 40h: 4 bytes at size - 4 (0 when the object cannot be written)
        mov ecx, 4
        lea edx, [edi+DATA+MLEN]
        mov eax, 0x4000
        call svc
        call carry_clear
        cmp eax, 4
        jbe .s3
        mov dword [edi+BREACH], 6
.s3:
        ; unknown function: carry set, EAX and EDX untouched
        mov eax, 0x12349977
        mov edx, 0x55667788
        mov ecx, 1
        call svc
        test dword [edi+FLAGS], 1
        jnz .c4
        mov dword [edi+BREACH], 7
.c4:    cmp eax, 0x12349977
        jne .b8
        cmp edx, 0x55667788
        je .s4
.b8:    mov dword [edi+BREACH], 8
.s4:
        ; a context that is not the engine's: carry set, nothing read
        mov ebx, [edi+20]
        add ebx, 4
        mov eax, 0x3F00
        mov ecx, MLEN
        mov edx, [edi+24]
        call [edi]
        jc .c5
        mov dword [edi+BREACH], 9
.c5:    cmp eax, 0x3F00
        je .s5
        mov dword [edi+BREACH], 10
.s5:
        ; answer
        mov esp, [edi+SAVED]
        xor esi, esi
        cmp dword [edi+BREACH], 0
        je .nobreach
        mov esi, 0xFFFFFFFF
        jmp .out
.nobreach:
        cmp dword [edi+FOUND], 0
        je .out
        lea esi, [edi+NAME0]
.out:
        mov word [edi+FPUCW], 0x0C7F
        fldcw [edi+FPUCW]
        mov ebp, 0xDEADBEEF
        mov ebx, 0xDEADBEEF
        mov edi, 0xDEADBEEF
        std
        ret

; Calls the service with EAX, ECX, EDX as set and EBX = the context; on
; return checks that ESI, EDI, EBP, EBX, ECX and DF survived, keeps the
; answer's EFLAGS at FLAGS, and leaves EAX and EDX as answered.
svc:
        push edi
        mov ebx, [edi+20]
        mov esi, 0x5EC0FFEE
        mov ebp, 0x0BADBEEF
        mov [edi+KEEPCX], ecx
        call [edi]
        pushfd
        cmp edi, [esp+4]
        jne .lostedi
        pop dword [edi+FLAGS]
        add esp, 4
        cmp esi, 0x5EC0FFEE
        jne .bad
        cmp ebp, 0x0BADBEEF
        jne .bad
        cmp ebx, [edi+20]
        jne .bad
        cmp ecx, [edi+KEEPCX]
        jne .bad
        test dword [edi+FLAGS], 0x400
        jz .bad
        ret
.bad:   mov dword [edi+BREACH], 11
        ret
.lostedi:
        pop edi
        pop edi
        mov dword [edi+BREACH], 12
        ret

; Records a breach when the last answer had the carry flag set.
carry_clear:
        test dword [edi+FLAGS], 1
        jz .ok
        mov dword [edi+BREACH], 13
.ok:    ret
