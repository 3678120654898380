# Pass-B test routine (GNU as syntax): finds its 8-byte marker anywhere in
# the bytes the engine hands over (at most the object's first 512).
#
# In:  EDI = parameter block: [edi+0] address of the bytes, [edi+4] u16 length.
#      DATA and NAME0 (given by vpsc) locate the marker and the name entry
#      inside this routine's data.
# Out: ESI = 0 or the address of the name list entry. Only EDI-relative
#      addresses are used: the code runs in place at an unknown address.
        .text
        .code32
        .set MLEN, 8
        push %ebp
        push %ebx
        xor %esi, %esi
        mov (%edi), %edx             # bytes
        movzwl 4(%edi), %ecx         # length
        cmp $MLEN, %ecx
        jb 9f
        sub $MLEN-1, %ecx            # number of start positions
        xor %ebp, %ebp               # position
1:      xor %eax, %eax               # index into the marker
2:      lea (%edx,%ebp), %ebx
        movb (%ebx,%eax), %bl
        cmpb DATA(%edi,%eax), %bl
        jne 3f
        inc %eax
        cmp $MLEN, %eax
        jb 2b
        lea NAME0(%edi), %esi
        jmp 9f
3:      inc %ebp
        cmp %ecx, %ebp
        jb 1b
9:      pop %ebx
        pop %ebp
        ret
