; Refused: an absolute address needs a relocation, and a routine runs in
; place at an unknown address.
bits 32
section .text
        mov esi, [value]
        ret
value:  dd 0
