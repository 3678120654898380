; Refused: an undefined symbol.
bits 32
extern helper
section .text
        call helper
        ret
