; A routine that answers ANSWER whatever the object holds: 0xFFFFFFFF (the
; routine's error) or an address nowhere near its data.
bits 32
section .text
%ifndef ANSWER
%error "mkfixtures passes ANSWER"
%endif
        mov esi, ANSWER
        ret
