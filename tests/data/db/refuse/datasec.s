# Refused: bytes outside .text would be lost.
        .text
        ret
        .data
        .long 1
