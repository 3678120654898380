; A1: finds nothing.
bits 32
section .text
        xor esi, esi
        ret
